// What the desktop kit injects into the page before the first script runs.

export interface EnvironmentInfo {
  buildType: string;
  platform: string;
  arch: string;
}

export interface PageRuntime {
  LogInfo(message: string): void;
  EventsOnMultiple(name: string, callback: (...data: unknown[]) => void, maxCallbacks: number): () => void;
  WindowMinimise(): void;
  BrowserOpenURL(url: string): void;
  Environment(): Promise<EnvironmentInfo>;
  Quit(): void;
  ClipboardSetText(text: string): Promise<boolean>;
}

declare global {
  interface Window {
    runtime: PageRuntime;
    ObfuscatedCall(index: number, args: unknown[]): Promise<unknown>;
  }
}
