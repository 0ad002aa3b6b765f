import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { ThemeRoot } from './ThemeRoot';

// A media query whose answer the test can change while the page runs.
function fakeColourScheme(dark: boolean) {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const query = {
    get matches() {
      return dark;
    },
    media: '(prefers-color-scheme: dark)',
    addListener: (l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeListener: (l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
  };
  vi.spyOn(window, 'matchMedia').mockImplementation(() => query as unknown as MediaQueryList);
  return (nowDark: boolean) => {
    dark = nowDark;
    listeners.forEach((l) => l({ matches: nowDark } as MediaQueryListEvent));
  };
}

const root = document.documentElement;

describe('ThemeRoot', () => {
  afterEach(() => {
    root.className = '';
    root.style.colorScheme = '';
  });

  it.each([
    { stored: null, theme: 'dark' },
    { stored: 'dark', theme: 'dark' },
    { stored: 'light', theme: 'light' },
  ])('with the key "theme" at $stored the root element carries $theme', ({ stored, theme }) => {
    fakeColourScheme(false);
    if (stored) localStorage.setItem('theme', stored);
    render(<ThemeRoot>content</ThemeRoot>);
    expect(screen.getByText('content')).toBeInTheDocument();
    expect(root.classList.contains(theme)).toBe(true);
    expect(root.classList.length).toBe(1);
    expect(root.style.colorScheme).toBe(theme);
    expect(localStorage.getItem('theme')).toBe(stored);
  });

  it('follows the system preference while the page runs when the key holds "system"', () => {
    const setDark = fakeColourScheme(true);
    localStorage.setItem('theme', 'system');
    render(<ThemeRoot>content</ThemeRoot>);
    expect(root.classList.contains('dark')).toBe(true);
    act(() => setDark(false));
    expect(root.classList.contains('light')).toBe(true);
    expect(root.classList.contains('dark')).toBe(false);
  });
});
