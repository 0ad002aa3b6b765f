// The SSH proxy host the back end connects to; both sides take it from the same build setting.
export const proxyHost: string = __PROXY_HOST__;
