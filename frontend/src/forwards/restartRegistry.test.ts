import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RestartRegistry } from './restartRegistry';

describe('RestartRegistry', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('registers an id without a timer and replaces any entry', () => {
    const registry = new RestartRegistry();
    const restart = vi.fn();
    registry.schedule('a', 3000, restart);
    registry.register('a');
    expect(registry.entry('a')).toEqual({ id: 'a' });
    // The replaced entry's timer still runs.
    vi.advanceTimersByTime(3000);
    expect(restart).toHaveBeenCalledWith('a');
  });

  it('fires a scheduled restart once after its delay', () => {
    const registry = new RestartRegistry();
    const restart = vi.fn();
    registry.schedule('a', 5000, restart);
    expect(registry.entry('a')?.timeout).toBeDefined();
    vi.advanceTimersByTime(4999);
    expect(restart).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(60_000);
    expect(restart).toHaveBeenCalledTimes(1);
  });

  it('unregistering removes the entry and cancels its timer; an unknown id is ignored', () => {
    const registry = new RestartRegistry();
    const restart = vi.fn();
    registry.schedule('a', 3000, restart);
    registry.unregister('a');
    registry.unregister('b');
    expect(registry.isRegistered('a')).toBe(false);
    vi.advanceTimersByTime(10_000);
    expect(restart).not.toHaveBeenCalled();
  });
});
