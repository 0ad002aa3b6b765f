import type { ReactNode } from 'react';
import { NextUIProvider } from '@nextui-org/react';
import { ThemeProvider } from 'next-themes';

// The component set's provider (locale, modal container) around the theme provider, which puts
// "dark" or "light" as a class on <html> and keeps the choice under "theme" in local storage.
export function ThemeRoot({ children }: { children: ReactNode }) {
  return (
    <NextUIProvider locale="en-US">
      <ThemeProvider attribute="class" defaultTheme="dark">
        {children}
      </ThemeProvider>
    </NextUIProvider>
  );
}
