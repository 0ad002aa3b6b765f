import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as app from './app';
import * as runtime from './runtime';
import { model } from './models';
import type { PageRuntime } from './runtimeTypes';

const record = model.ForwardPort.createFrom({ port: 22, password: 'pw', bindAddr: '127.0.0.1', directPort: 7860 });

describe('binding wrappers', () => {
  const reply = Promise.resolve('success');
  let call: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    call = vi.fn(() => reply);
    window.ObfuscatedCall = call as unknown as Window['ObfuscatedCall'];
  });

  it.each([
    { name: 'AddForwardPort', invoke: () => app.AddForwardPort(record), index: 0, args: [record] },
    { name: 'DeleteForwardPort', invoke: () => app.DeleteForwardPort('id-1'), index: 1, args: ['id-1'] },
    { name: 'ListForwardPort', invoke: () => app.ListForwardPort(), index: 2, args: [] },
    { name: 'StartForward', invoke: () => app.StartForward('id-1'), index: 3, args: ['id-1'] },
    { name: 'StopForward', invoke: () => app.StopForward('id-1'), index: 4, args: ['id-1'] },
  ])('$name calls index $index with its argument list and no time limit', ({ invoke, index, args }) => {
    const returned = invoke();
    expect(call).toHaveBeenCalledTimes(1);
    expect(call.mock.calls[0]).toEqual([index, args]);
    expect(call.mock.calls[0][1][0]).toBe(args[0]);
    expect(returned).toBe(reply);
  });

  it('passes a rejection through unchanged', async () => {
    call.mockReturnValueOnce(Promise.reject(new Error('unknown method index')));
    await expect(app.StartForward('x')).rejects.toThrow('unknown method index');
  });

  it('ListForwardPort resolves with the plain rows of the reply', async () => {
    call.mockReturnValueOnce(Promise.resolve([]));
    await expect(app.ListForwardPort()).resolves.toEqual([]);
  });
});

describe('runtime wrappers', () => {
  const fake = {
    LogInfo: vi.fn(),
    EventsOnMultiple: vi.fn(() => () => {}),
    WindowMinimise: vi.fn(),
    BrowserOpenURL: vi.fn(),
    Environment: vi.fn(() => Promise.resolve({ buildType: 'production', platform: 'linux', arch: 'amd64' })),
    Quit: vi.fn(),
    ClipboardSetText: vi.fn(() => Promise.resolve(true)),
  };
  beforeEach(() => {
    window.runtime = fake as unknown as PageRuntime;
  });
  afterEach(() => vi.clearAllMocks());

  it.each([
    { name: 'LogInfo', invoke: () => runtime.LogInfo('start to stop forward a'), target: fake.LogInfo, args: ['start to stop forward a'] },
    { name: 'WindowMinimise', invoke: () => runtime.WindowMinimise(), target: fake.WindowMinimise, args: [] },
    { name: 'BrowserOpenURL', invoke: () => runtime.BrowserOpenURL('http://127.0.0.1:7860/'), target: fake.BrowserOpenURL, args: ['http://127.0.0.1:7860/'] },
    { name: 'Environment', invoke: () => runtime.Environment(), target: fake.Environment, args: [] },
    { name: 'Quit', invoke: () => runtime.Quit(), target: fake.Quit, args: [] },
    { name: 'ClipboardSetText', invoke: () => runtime.ClipboardSetText('http://127.0.0.1:7860/'), target: fake.ClipboardSetText, args: ['http://127.0.0.1:7860/'] },
  ])('$name forwards to window.runtime', ({ invoke, target, args }) => {
    invoke();
    expect(target).toHaveBeenCalledTimes(1);
    expect(target.mock.calls[0]).toEqual(args);
  });

  it('EventsOnMultiple and EventsOnce hand back the function that removes the listener', () => {
    const remove = () => {};
    fake.EventsOnMultiple.mockReturnValue(remove);
    const callback = () => {};
    expect(runtime.EventsOnMultiple('forwardStop:a', callback, -1)).toBe(remove);
    expect(runtime.EventsOnce('forwardStop:a', callback)).toBe(remove);
    expect(fake.EventsOnMultiple.mock.calls).toEqual([
      ['forwardStop:a', callback, -1],
      ['forwardStop:a', callback, 1],
    ]);
  });

  it('Environment resolves with what the kit reports', async () => {
    await expect(runtime.Environment()).resolves.toEqual({ buildType: 'production', platform: 'linux', arch: 'amd64' });
  });
});
