import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RestartRegistry } from './restartRegistry';

describe('RestartRegistry', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('registering begins a new chain and ends the old one\'s pending restart', () => {
    const registry = new RestartRegistry();
    const restart = vi.fn();
    const first = registry.register('a', 'atOnce');
    registry.schedule('a', 3000, restart);
    const second = registry.register('a', 'atOnce');
    expect(second).not.toBe(first);
    expect(registry.isCurrent('a', first)).toBe(false);
    expect(registry.entry('a')).toEqual({ id: 'a', chain: second, watch: 'atOnce' });
    vi.advanceTimersByTime(10_000);
    expect(restart).not.toHaveBeenCalled();
  });

  it('a chain has at most one pending restart; scheduling again replaces it', () => {
    const registry = new RestartRegistry();
    const restart = vi.fn();
    registry.register('a', 'withDelay');
    registry.schedule('a', 3000, restart);
    registry.schedule('a', 5000, restart);
    vi.advanceTimersByTime(60_000);
    expect(restart).toHaveBeenCalledTimes(1);
  });

  it('fires a scheduled restart once after its delay', () => {
    const registry = new RestartRegistry();
    const restart = vi.fn();
    registry.register('a', 'withDelay');
    registry.schedule('a', 5000, restart);
    expect(registry.entry('a')?.timeout).toBeDefined();
    vi.advanceTimersByTime(4999);
    expect(restart).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(60_000);
    expect(restart).toHaveBeenCalledTimes(1);
  });

  it('unregistering removes the entry and cancels its timer; an unknown id is ignored and gets no timer', () => {
    const registry = new RestartRegistry();
    const restart = vi.fn();
    registry.register('a', 'withDelay');
    registry.schedule('a', 3000, restart);
    registry.unregister('a');
    registry.schedule('a', 3000, restart);
    registry.unregister('b');
    expect(registry.isRegistered('a')).toBe(false);
    vi.advanceTimersByTime(10_000);
    expect(restart).not.toHaveBeenCalled();
  });
});
