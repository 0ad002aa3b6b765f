// Thin wrappers over the kit's page runtime, so views never touch window.runtime directly.
import type { EnvironmentInfo } from './runtimeTypes';

export type { EnvironmentInfo } from './runtimeTypes';

export function LogInfo(message: string): void {
  window.runtime.LogInfo(message);
}

export function EventsOnMultiple(
  eventName: string,
  callback: (...data: unknown[]) => void,
  maxCallbacks: number,
): () => void {
  return window.runtime.EventsOnMultiple(eventName, callback, maxCallbacks);
}

export function EventsOnce(eventName: string, callback: (...data: unknown[]) => void): () => void {
  return EventsOnMultiple(eventName, callback, 1);
}

export function WindowMinimise(): void {
  window.runtime.WindowMinimise();
}

export function BrowserOpenURL(url: string): void {
  window.runtime.BrowserOpenURL(url);
}

export function Environment(): Promise<EnvironmentInfo> {
  return window.runtime.Environment();
}

export function Quit(): void {
  window.runtime.Quit();
}

export function ClipboardSetText(text: string): Promise<boolean> {
  return window.runtime.ClipboardSetText(text);
}
