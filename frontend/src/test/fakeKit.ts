import { vi } from 'vitest';
import type { model } from '../bridge/models';
import type { EnvironmentInfo, PageRuntime } from '../bridge/runtimeTypes';

// The page's boundary to the desktop kit: bound calls wait until the test answers them, and
// events follow the kit's count semantics.

export const Op = { Add: 0, Delete: 1, List: 2, Start: 3, Stop: 4 } as const;
type OpIndex = (typeof Op)[keyof typeof Op];

interface PendingCall {
  index: number;
  args: unknown[];
  resolve(reply: unknown): void;
  reject(error: unknown): void;
  done: boolean;
}

interface Listener {
  callback: (...data: unknown[]) => void;
  left: number;
}

export interface FakeKit {
  calls: PendingCall[];
  runtime: { [K in keyof PageRuntime]: ReturnType<typeof vi.fn> };
  // Rows that ListForwardPort answers with; lists are answered at once unless holdLists is set.
  rows: model.ForwardPortResult[];
  holdLists: boolean;
  callsOf(index: OpIndex): PendingCall[];
  pending(index: OpIndex): PendingCall[];
  // Answers the oldest pending call of that index, or the one at position among the pending.
  answer(index: OpIndex, reply: unknown, position?: number): void;
  emit(name: string, ...data: unknown[]): void;
  listenerCount(name: string): number;
  answerEnvironment(env: EnvironmentInfo): void;
}

export function installFakeKit(): FakeKit {
  const listeners = new Map<string, Listener[]>();
  let environment: (env: EnvironmentInfo) => void = () => {};

  const kit: FakeKit = {
    calls: [],
    rows: [],
    holdLists: false,
    runtime: {
      LogInfo: vi.fn(),
      EventsOnMultiple: vi.fn((name: string, callback: (...data: unknown[]) => void, count: number) => {
        const listener = { callback, left: count };
        listeners.set(name, [...(listeners.get(name) ?? []), listener]);
        return () => {
          const rest = (listeners.get(name) ?? []).filter((l) => l !== listener);
          if (rest.length) listeners.set(name, rest);
          else listeners.delete(name);
        };
      }),
      WindowMinimise: vi.fn(),
      BrowserOpenURL: vi.fn(),
      Environment: vi.fn(() => new Promise<EnvironmentInfo>((resolve) => (environment = resolve))),
      Quit: vi.fn(),
      ClipboardSetText: vi.fn(() => Promise.resolve(true)),
    },
    callsOf: (index) => kit.calls.filter((c) => c.index === index),
    pending: (index) => kit.calls.filter((c) => c.index === index && !c.done),
    answer(index, reply, position = 0) {
      const call = kit.pending(index)[position];
      if (!call) throw new Error(`no pending call of index ${index}`);
      call.done = true;
      call.resolve(reply);
    },
    emit(name, ...data) {
      const current = listeners.get(name) ?? [];
      for (const l of current) l.left -= 1;
      const rest = current.filter((l) => l.left !== 0);
      if (rest.length) listeners.set(name, rest);
      else listeners.delete(name);
      for (const l of current) l.callback(...data);
    },
    listenerCount: (name) => listeners.get(name)?.length ?? 0,
    answerEnvironment: (env) => environment(env),
  };

  window.runtime = kit.runtime as unknown as PageRuntime;
  window.ObfuscatedCall = ((index: number, args: unknown[]) =>
    new Promise((resolve, reject) => {
      const call: PendingCall = { index, args, resolve, reject, done: false };
      kit.calls.push(call);
      if (index === Op.List && !kit.holdLists) {
        call.done = true;
        resolve(kit.rows.map((r) => ({ ...r })));
      }
    })) as Window['ObfuscatedCall'];
  return kit;
}

export function record(id: string, fields: Partial<model.ForwardPortResult> = {}): model.ForwardPortResult {
  return { id, port: 22, password: 'pw', name: `svc ${id}`, bindAddr: '127.0.0.1', localPort: 7860, directPort: 7860, created_at: 1767139200, ...fields } as model.ForwardPortResult;
}
