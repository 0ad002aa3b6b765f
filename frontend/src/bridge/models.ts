/* eslint-disable @typescript-eslint/no-namespace */
// Mirrors of the back end's record types. Rows of ListForwardPort are used as plain objects;
// these classes copy a record's own keys only, without converting or checking values.

type Source = string | object;

function parsed(source: Source): Record<string, unknown> {
  return typeof source === 'string' ? JSON.parse(source) : (source as Record<string, unknown>);
}

export namespace model {
  export class ForwardPort {
    id: string;
    port: number;
    password: string;
    name: string;
    bindAddr: string;
    localPort: number;
    directPort: number;
    created_at: number;

    static createFrom(source: Source = {}): ForwardPort {
      return new ForwardPort(source);
    }

    constructor(source: Source = {}) {
      const s = parsed(source);
      this.id = s['id'] as string;
      this.port = s['port'] as number;
      this.password = s['password'] as string;
      this.name = s['name'] as string;
      this.bindAddr = s['bindAddr'] as string;
      this.localPort = s['localPort'] as number;
      this.directPort = s['directPort'] as number;
      this.created_at = s['created_at'] as number;
    }
  }

  // A record's keys plus its running state.
  export class ForwardPortResult extends ForwardPort {
    isRunning: boolean;

    static createFrom(source: Source = {}): ForwardPortResult {
      return new ForwardPortResult(source);
    }

    constructor(source: Source = {}) {
      const s = parsed(source);
      super(s);
      this.isRunning = s['isRunning'] as boolean;
    }
  }
}
