// The services the user started during this page's life and has not stopped or deleted since,
// each with its pending restart timer, if any.

export interface RestartEntry {
  id: string;
  timeout?: ReturnType<typeof setTimeout>;
}

export class RestartRegistry {
  private readonly entries = new Map<string, RestartEntry>();

  isRegistered(id: string): boolean {
    return this.entries.has(id);
  }

  entry(id: string): RestartEntry | undefined {
    return this.entries.get(id);
  }

  // Replacing an entry leaves a timer of the old one running on purpose: that restart still
  // happens, and finds the service up or registered anew.
  register(id: string): void {
    this.entries.set(id, { id });
  }

  schedule(id: string, delayMs: number, restart: (id: string) => void): void {
    this.entries.set(id, { id, timeout: setTimeout(() => restart(id), delayMs) });
  }

  unregister(id: string): void {
    const entry = this.entries.get(id);
    if (!entry) return;
    this.entries.delete(id);
    if (entry.timeout !== undefined) clearTimeout(entry.timeout);
  }
}
