import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeKit, Op, record, type FakeKit } from '../test/fakeKit';
import { model } from '../bridge/models';
import { createForwardHandlers, type ForwardHandlers } from './handlers';
import type { ListState } from './listState';
import { RestartRegistry } from './restartRegistry';

// Lets pending replies and their continuations run, without moving the clock.
const settle = () => vi.advanceTimersByTimeAsync(0);

interface Fixture {
  kit: FakeKit;
  handlers: ForwardHandlers;
  registry: RestartRegistry;
  shown: () => ListState;
  showError: ReturnType<typeof vi.fn>;
  starts: () => number;
  row: (id: string) => { starting: boolean; running: boolean } | undefined;
}

async function fixture(ids: string[] = ['a']): Promise<Fixture> {
  const kit = installFakeKit();
  kit.rows = ids.map((id) => record(id));
  let state: ListState = { loading: true };
  const showError = vi.fn();
  const registry = new RestartRegistry();
  const handlers = createForwardHandlers(
    { listState: () => state, setListState: (s) => (state = s), showError },
    registry,
  );
  handlers.refreshList();
  await settle();
  return {
    kit,
    handlers,
    registry,
    shown: () => state,
    showError,
    starts: () => kit.callsOf(Op.Start).length,
    row: (id) => {
      const r = state.data?.find((x) => x.detail.id === id);
      return r && { starting: r.starting, running: r.detail.isRunning === true };
    },
  };
}

// The back end's side of a successful start: the next list reports the record running.
function setRunning(kit: FakeKit, id: string, running: boolean) {
  kit.rows = kit.rows.map((r) => (r.id === id ? { ...r, isRunning: running || undefined } as model.ForwardPortResult : r));
}

async function answerStart(f: Fixture, id: string, reply: string) {
  if (reply === 'success') setRunning(f.kit, id, true);
  f.kit.answer(Op.Start, reply);
  await settle();
}

// The tunnel ends: the back end has left the running set when the notice comes.
async function drop(f: Fixture, id: string) {
  setRunning(f.kit, id, false);
  f.kit.emit(`forwardStop:${id}`);
  await settle();
}

// A user start that succeeded: up, watched at once.
async function startedByUser(f: Fixture, id = 'a') {
  f.handlers.onStart(id);
  await answerStart(f, id, 'success');
}

describe('start, stop and automatic restart', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('refreshList shows the rows in the order of the reply, none starting', async () => {
    const f = await fixture(['c', 'a', 'b']);
    expect(f.shown().loading).toBe(false);
    expect(f.shown().data?.map((r) => [r.detail.id, r.starting])).toEqual([['c', false], ['a', false], ['b', false]]);
  });

  it('a user start marks the row starting and calls StartForward with its id', async () => {
    const f = await fixture(['a', 'b']);
    f.handlers.onStart('a');
    expect(f.row('a')).toEqual({ starting: true, running: false });
    expect(f.row('b')?.starting).toBe(false);
    expect(f.kit.callsOf(Op.Start).map((c) => c.args)).toEqual([['a']]);
  });

  it('a successful user start registers, refreshes and restarts at once after the first notice', async () => {
    const f = await fixture();
    await startedByUser(f);
    expect(f.registry.isRegistered('a')).toBe(true);
    expect(f.registry.entry('a')?.timeout).toBeUndefined();
    expect(f.row('a')).toEqual({ starting: false, running: true });
    expect(f.kit.listenerCount('forwardStop:a')).toBe(1);

    await drop(f, 'a');
    expect(f.starts()).toBe(2);
    expect(f.row('a')?.starting).toBe(true);
  });

  it('after a successful restart the next notice restarts 3000 ms later', async () => {
    const f = await fixture();
    await startedByUser(f);
    await drop(f, 'a');
    await answerStart(f, 'a', 'success');
    expect(f.row('a')).toEqual({ starting: false, running: true });

    await drop(f, 'a');
    expect(f.registry.entry('a')?.timeout).toBeDefined();
    // The notice by itself redraws nothing: the row still shows running.
    expect(f.row('a')).toEqual({ starting: false, running: true });
    await vi.advanceTimersByTimeAsync(2999);
    expect(f.starts()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.starts()).toBe(3);
    expect(f.row('a')?.starting).toBe(true);

    await answerStart(f, 'a', 'success');
    await drop(f, 'a');
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.starts()).toBe(4);
  });

  it('a failed restart shows nothing, keeps the spinner and retries every 5000 ms', async () => {
    const f = await fixture();
    await startedByUser(f);
    await drop(f, 'a');
    const lists = f.kit.callsOf(Op.List).length;
    for (let attempt = 2; attempt <= 4; attempt++) {
      await answerStart(f, 'a', 'dial tcp: connection refused');
      expect(f.row('a')?.starting).toBe(true);
      await vi.advanceTimersByTimeAsync(4999);
      expect(f.starts()).toBe(attempt);
      await vi.advanceTimersByTimeAsync(1);
      expect(f.starts()).toBe(attempt + 1);
    }
    expect(f.showError).not.toHaveBeenCalled();
    expect(f.kit.callsOf(Op.List).length).toBe(lists);
  });

  it('a failed user start shows the reply, clears the spinner and is not retried', async () => {
    const f = await fixture();
    f.handlers.onStart('a');
    await answerStart(f, 'a', 'ssh: handshake failed: 密码错误');
    expect(f.showError).toHaveBeenCalledWith('ssh: handshake failed: 密码错误');
    expect(f.row('a')).toEqual({ starting: false, running: false });
    expect(f.registry.isRegistered('a')).toBe(false);
    expect(f.kit.listenerCount('forwardStop:a')).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(1);
  });

  it('a start on a row that is already starting, or without id, does nothing', async () => {
    const f = await fixture();
    f.handlers.onStart('a');
    f.handlers.onStart('a');
    f.handlers.onStart('');
    expect(f.starts()).toBe(1);
  });

  describe.each([
    { action: 'stop', act: (f: Fixture) => f.handlers.onStop('a'), op: Op.Stop, logged: true },
    { action: 'delete', act: (f: Fixture) => f.handlers.onDelete('a'), op: Op.Delete, logged: false },
  ])('the user\'s $action', ({ act, op, logged }) => {
    it.each([
      {
        state: 'up, watched at once',
        reach: async (f: Fixture) => startedByUser(f),
      },
      {
        state: 'restarting',
        reach: async (f: Fixture) => {
          await startedByUser(f);
          await drop(f, 'a');
        },
      },
      {
        state: 'up, watched with delay',
        reach: async (f: Fixture) => {
          await startedByUser(f);
          await drop(f, 'a');
          await answerStart(f, 'a', 'success');
        },
      },
      {
        state: 'waiting after a notice',
        reach: async (f: Fixture) => {
          await startedByUser(f);
          await drop(f, 'a');
          await answerStart(f, 'a', 'success');
          await drop(f, 'a');
        },
      },
      {
        state: 'waiting after a failed restart',
        reach: async (f: Fixture) => {
          await startedByUser(f);
          await drop(f, 'a');
          await answerStart(f, 'a', 'refused');
        },
      },
    ])('from "$state" ends every restart', async ({ reach }) => {
      const f = await fixture();
      await reach(f);
      const startsBefore = f.starts();
      act(f);
      expect(f.registry.isRegistered('a')).toBe(false);
      expect(f.kit.runtime.LogInfo.mock.calls).toEqual(logged ? [['start to stop forward a']] : []);
      expect(f.kit.callsOf(op).map((c) => c.args)).toEqual([['a']]);
      f.kit.answer(op, 'success');
      await settle();

      // Whatever was still out finds no entry: at most refreshes follow.
      while (f.kit.pending(Op.Start).length) await answerStart(f, 'a', 'success');
      await drop(f, 'a');
      await drop(f, 'a');
      await vi.advanceTimersByTimeAsync(60_000);
      expect(f.starts()).toBe(startsBefore);
      expect(f.showError).not.toHaveBeenCalled();
    });
  });

  it('stopping a service that is not registered writes no log line and still calls StopForward', async () => {
    const f = await fixture();
    f.handlers.onStop('a');
    expect(f.kit.runtime.LogInfo).not.toHaveBeenCalled();
    expect(f.kit.callsOf(Op.Stop).map((c) => c.args)).toEqual([['a']]);
  });

  it('a stop while the user\'s start waits clears the spinner; the later success registers', async () => {
    const f = await fixture();
    f.handlers.onStart('a');
    f.handlers.onStop('a');
    expect(f.kit.runtime.LogInfo).not.toHaveBeenCalled();
    f.kit.answer(Op.Stop, 'success');
    await settle();
    expect(f.row('a')).toEqual({ starting: false, running: false });

    await answerStart(f, 'a', 'success');
    expect(f.registry.isRegistered('a')).toBe(true);
    expect(f.row('a')?.running).toBe(true);
    await drop(f, 'a');
    expect(f.starts()).toBe(2);
  });

  it('a stop while a restart waits: the restart\'s success shows it running, the next end does not restart', async () => {
    const f = await fixture();
    await startedByUser(f);
    await drop(f, 'a');
    f.handlers.onStop('a');
    f.kit.answer(Op.Stop, 'success');
    await settle();
    await answerStart(f, 'a', 'success');
    expect(f.row('a')).toEqual({ starting: false, running: true });
    await drop(f, 'a');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(2);
  });

  it('a stop while a restart waits: a failure of that restart is not retried', async () => {
    const f = await fixture();
    await startedByUser(f);
    await drop(f, 'a');
    f.handlers.onStop('a');
    await answerStart(f, 'a', 'refused');
    expect(f.registry.isRegistered('a')).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(2);
  });

  it('a refresh while a start waits clears that row\'s spinner; the reply is handled as usual', async () => {
    const f = await fixture(['a', 'b']);
    f.handlers.onStart('a');
    f.handlers.refreshList();
    await settle();
    expect(f.row('a')?.starting).toBe(false);
    await answerStart(f, 'a', 'success');
    expect(f.registry.isRegistered('a')).toBe(true);
    expect(f.row('a')?.running).toBe(true);
  });

  it('a starting flag is set on the newest list, never bringing back rows a refresh removed', async () => {
    const f = await fixture(['a', 'b']);
    f.kit.rows = [record('a')];
    f.handlers.refreshList();
    await settle();
    f.handlers.onStart('a');
    expect(f.shown().data?.map((r) => r.detail.id)).toEqual(['a']);
  });

  // Quick stops and starts of one service, each before the stopped tunnel's notice came. A notice
  // names only the service, so the stopped tunnels' notices must not count as drops.
  type Step = 'start' | 'startOut' | 'startOk' | 'restartFails' | 'stop' | 'stopOut' | 'stopOk' | 'staleNotice' | 'drop';
  const cycles: Step[] = ['start', 'stop', 'start', 'stop', 'start', 'stop', 'start'];
  it.each<{ order: string; steps: Step[] }>([
    { order: 'stale notices after the last start', steps: [...cycles, 'staleNotice', 'staleNotice', 'staleNotice', 'drop'] },
    {
      order: 'each stale notice after the next start stood',
      steps: ['start', 'stop', 'start', 'staleNotice', 'stop', 'start', 'staleNotice', 'stop', 'start', 'staleNotice', 'drop'],
    },
    {
      order: 'each stale notice before the next start',
      steps: ['start', 'stop', 'staleNotice', 'start', 'stop', 'staleNotice', 'start', 'stop', 'staleNotice', 'start', 'drop'],
    },
    {
      order: 'each stale notice while the next start is out',
      steps: ['start', 'stop', 'startOut', 'staleNotice', 'startOk', 'stop', 'startOut', 'staleNotice', 'startOk', 'drop'],
    },
    {
      order: 'each stale notice before the stop\'s reply',
      steps: ['start', 'stopOut', 'staleNotice', 'stopOk', 'start', 'stopOut', 'staleNotice', 'stopOk', 'start', 'drop'],
    },
    {
      order: 'a stop during a restart that then stood, a stop and a start',
      steps: ['start', 'drop', 'stop', 'startOk', 'stop', 'start', 'staleNotice', 'drop'],
    },
    { order: 'a stop while a retry waits, then a start', steps: ['start', 'drop', 'restartFails', 'stop', 'start', 'drop'] },
    // The newest tunnel ends before the stopped ones' notices: the restart waits for the last
    // notice, and there is still one.
    { order: 'the drop before the stale notices', steps: [...cycles, 'drop', 'staleNotice', 'staleNotice', 'staleNotice'] },
  ])('quick stops and starts, $order: one drop gives one restart', async ({ steps }) => {
    const f = await fixture();
    let userStarts = 0;
    let drops = 0;
    for (const step of steps) {
      if (step === 'start' || step === 'startOut') {
        f.handlers.onStart('a');
        userStarts += 1;
      }
      if (step === 'start' || step === 'startOk') await answerStart(f, 'a', 'success');
      if (step === 'restartFails') await answerStart(f, 'a', 'dial tcp: connection refused');
      if (step === 'stop' || step === 'stopOut') f.handlers.onStop('a');
      if (step === 'stop' || step === 'stopOk') {
        setRunning(f.kit, 'a', false);
        f.kit.answer(Op.Stop, 'success');
        await settle();
      }
      if (step === 'staleNotice') {
        f.kit.emit('forwardStop:a');
        await settle();
        // A notice of a stopped tunnel restarts nothing.
        expect(f.starts()).toBeLessThanOrEqual(userStarts + drops);
      }
      if (step === 'drop') {
        await drop(f, 'a');
        drops += 1;
      }
    }
    // Each drop gave one restart; the last one's is out.
    expect(f.starts()).toBe(userStarts + drops);
    expect(f.kit.pending(Op.Start)).toHaveLength(1);
    expect(f.row('a')?.starting).toBe(true);
    await answerStart(f, 'a', 'success');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(userStarts + drops);
    expect(f.kit.listenerCount('forwardStop:a')).toBe(1);

    // The next drop: one restart, 3000 ms later.
    await drop(f, 'a');
    await vi.advanceTimersByTimeAsync(2999);
    expect(f.starts()).toBe(userStarts + drops);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.starts()).toBe(userStarts + drops + 1);
    await answerStart(f, 'a', 'success');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(userStarts + drops + 1);
  });

  it('a user start while a retry is pending replaces the old chain: one drop, one restart', async () => {
    const f = await fixture();
    await startedByUser(f);
    await drop(f, 'a');
    await answerStart(f, 'a', 'refused'); // waiting: retry in 5000 ms
    f.handlers.refreshList();
    await settle();
    expect(f.row('a')).toEqual({ starting: false, running: false });

    await startedByUser(f);
    expect(f.starts()).toBe(3);
    expect(f.registry.entry('a')?.timeout).toBeUndefined();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(3);
    expect(f.kit.listenerCount('forwardStop:a')).toBe(1);

    // The new chain's first drop restarts at once, the next ones 3000 ms later, one each.
    await drop(f, 'a');
    expect(f.starts()).toBe(4);
    await answerStart(f, 'a', 'success');
    await drop(f, 'a');
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.starts()).toBe(5);
    await answerStart(f, 'a', 'success');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(5);
  });

  it('a user start while a restart is out: the restart\'s late failure schedules nothing', async () => {
    const f = await fixture();
    await startedByUser(f);
    await drop(f, 'a'); // restart out
    f.handlers.refreshList();
    await settle();
    f.handlers.onStart('a');
    // The back end lets one of two simultaneous starts through.
    setRunning(f.kit, 'a', true);
    f.kit.answer(Op.Start, 'success', 1);
    await settle();
    await answerStart(f, 'a', 'listen tcp 127.0.0.1:7860: bind: address already in use');
    expect(f.showError).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(3);
    await drop(f, 'a');
    expect(f.starts()).toBe(4);
  });

  it('a start that succeeds after its record was deleted is not restarted', async () => {
    const f = await fixture();
    f.handlers.onStart('a');
    f.handlers.onDelete('a');
    f.kit.rows = [];
    f.kit.answer(Op.Delete, 'success');
    await settle();
    expect(f.shown().data).toEqual([]);

    f.kit.answer(Op.Start, 'success');
    await settle();
    expect(f.registry.isRegistered('a')).toBe(false);
    f.kit.emit('forwardStop:a');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(1);
  });

  // A start still out when the user deletes the service: its reply and the delete's, in either order.
  it.each([
    { start: 'success', first: 'start', delete: 'success', registered: false, errors: [] },
    { start: 'this service no longer exists', first: 'delete', delete: 'success', registered: false, errors: [] },
    { start: 'this service no longer exists', first: 'start', delete: 'success', registered: false, errors: [] },
    { start: 'the forward ended while it was starting', first: 'start', delete: 'success', registered: false, errors: [] },
    { start: 'success', first: 'start', delete: 'database is locked', registered: true, errors: ['database is locked'] },
  ])('a start answering $start, $first first, to a delete answering $delete', async ({ start, first, delete: deleteReply, registered, errors }) => {
    const f = await fixture();
    f.handlers.onStart('a');
    f.handlers.onDelete('a');
    const answerDelete = async () => {
      if (deleteReply === 'success') f.kit.rows = [];
      f.kit.answer(Op.Delete, deleteReply);
      await settle();
    };
    if (first === 'delete') await answerDelete();
    await answerStart(f, 'a', start);
    if (first === 'start') await answerDelete();

    expect(f.showError.mock.calls).toEqual(errors.map((e) => [e]));
    expect(f.registry.isRegistered('a')).toBe(registered);
    await drop(f, 'a');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.starts()).toBe(registered ? 2 : 1);
  });

  it('a start that succeeds after a failed delete is registered as usual', async () => {
    const f = await fixture();
    f.handlers.onStart('a');
    f.handlers.onDelete('a');
    f.kit.answer(Op.Delete, 'database is locked');
    await settle();
    expect(f.showError).toHaveBeenCalledWith('database is locked');
    await answerStart(f, 'a', 'success');
    expect(f.registry.isRegistered('a')).toBe(true);
  });

  it.each([
    { action: 'save', act: (h: ForwardHandlers) => h.onSave(model.ForwardPort.createFrom(record('a'))), op: Op.Add },
    { action: 'stop', act: (h: ForwardHandlers) => h.onStop('a'), op: Op.Stop },
    { action: 'delete', act: (h: ForwardHandlers) => h.onDelete('a'), op: Op.Delete },
  ])('a $action refreshes on "success" and shows any other reply without refreshing', async ({ act, op }) => {
    const f = await fixture();
    act(f.handlers);
    f.kit.answer(op, 'success');
    await settle();
    expect(f.kit.callsOf(Op.List).length).toBe(2);

    act(f.handlers);
    f.kit.answer(op, 'Success');
    await settle();
    expect(f.showError).toHaveBeenCalledWith('Success');
    expect(f.kit.callsOf(Op.List).length).toBe(2);
  });

  it('onSave sends the record as the dialog built it', async () => {
    const f = await fixture();
    const built = model.ForwardPort.createFrom({ id: '', port: 22, password: 'pw', bindAddr: '127.0.0.1', localPort: 7860, directPort: 7860 });
    f.handlers.onSave(built);
    expect(f.kit.callsOf(Op.Add)[0].args[0]).toBe(built);
  });

  it('a call that fails in the bridge shows nothing and changes nothing', async () => {
    const f = await fixture();
    f.handlers.onStart('a');
    f.kit.pending(Op.Start)[0].reject(new Error('bridge closed'));
    await settle();
    expect(f.showError).not.toHaveBeenCalled();
    expect(f.registry.isRegistered('a')).toBe(false);
    expect(f.row('a')?.starting).toBe(true);
  });

  it('onRestart of an id that is not registered only refreshes', async () => {
    const f = await fixture();
    f.handlers.onRestart('a');
    await settle();
    expect(f.starts()).toBe(0);
    expect(f.kit.callsOf(Op.List).length).toBe(2);
  });
});
