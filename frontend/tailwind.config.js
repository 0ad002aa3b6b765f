import { nextui } from '@nextui-org/react';

/** @type {import('tailwindcss').Config} */
export default {
  content: [
    './index.html',
    './src/**/*.{ts,tsx}',
    // Only the component set's parts that the page uses, so the style sheet stays small.
    './node_modules/@nextui-org/theme/dist/components/(button|input|listbox|modal|popover|ripple|scroll-shadow|spinner|tooltip).js',
  ],
  darkMode: 'class',
  plugins: [nextui()],
};
