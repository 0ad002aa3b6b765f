import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build passes PROXY_HOST from its own cache setting; a bare checkout falls back to the
// same placeholder the back end uses.
const proxyHost = process.env.PROXY_HOST || 'proxy.cloud.invalid';

export default defineConfig({
  plugins: [react()],
  define: {
    __PROXY_HOST__: JSON.stringify(proxyHost),
  },
  build: {
    // The icon must stay a file of its own under assets/, never a data URL.
    assetsInlineLimit: 0,
    rollupOptions: {
      // One script bundle: the component set loads its animation features lazily.
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    restoreMocks: true,
  },
});
