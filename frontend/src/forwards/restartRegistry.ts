// The services the user started during this page's life and has not stopped or deleted since.
// Each has one restart chain: a user start begins a new one and ends the old, so that one drop
// never leads to more than one restart however often the user stopped and started it.

// How the chain answers the next drop of the tunnel that now stands, if one stands.
export type Watch = 'atOnce' | 'withDelay';

export interface RestartEntry {
  id: string;
  chain: number;
  watch?: Watch;
  timeout?: ReturnType<typeof setTimeout>;
}

export class RestartRegistry {
  private readonly entries = new Map<string, RestartEntry>();
  private chains = 0;

  isRegistered(id: string): boolean {
    return this.entries.has(id);
  }

  entry(id: string): RestartEntry | undefined {
    return this.entries.get(id);
  }

  // The chain a reply was asked for is still the service's chain.
  isCurrent(id: string, chain: number): boolean {
    return this.entries.get(id)?.chain === chain;
  }

  // Begins a new chain and ends whatever the old one still had pending.
  register(id: string, watch: Watch): number {
    this.unregister(id);
    this.chains += 1;
    this.entries.set(id, { id, chain: this.chains, watch });
    return this.chains;
  }

  setWatch(id: string, watch: Watch): void {
    const entry = this.entries.get(id);
    if (entry) entry.watch = watch;
  }

  // The watch of the tunnel that just ended; it is used up.
  takeWatch(id: string): Watch | undefined {
    const entry = this.entries.get(id);
    const watch = entry?.watch;
    if (entry) entry.watch = undefined;
    return watch;
  }

  schedule(id: string, delayMs: number, restart: (id: string) => void): void {
    const entry = this.entries.get(id);
    if (!entry) return;
    if (entry.timeout !== undefined) clearTimeout(entry.timeout);
    entry.timeout = setTimeout(() => {
      entry.timeout = undefined;
      restart(id);
    }, delayMs);
  }

  unregister(id: string): void {
    const entry = this.entries.get(id);
    if (!entry) return;
    this.entries.delete(id);
    if (entry.timeout !== undefined) clearTimeout(entry.timeout);
  }
}
