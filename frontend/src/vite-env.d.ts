/// <reference types="vite/client" />

declare const __PROXY_HOST__: string;
