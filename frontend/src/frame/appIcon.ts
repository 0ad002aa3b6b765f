import iconUrl from '../assets/icon.ico';

// The build puts the icon under /assets/ with a content hash in its name.
export const appIconUrl: string = iconUrl;
