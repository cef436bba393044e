// The page's own version. It ships with the server in one package; a browser that kept an
// older page (a tab left open through an upgrade, a cache) is told so. The build checks
// that it equals the project's version.
export const PAGE_VERSION = '0.1.0';

// What the page says when it and the station server are of different versions ('' when they
// agree, or when the server did not say).
export function versionNotice(pageVersion, serverVersion) {
  if (typeof serverVersion !== 'string' || serverVersion === '' || serverVersion === pageVersion) return '';
  return `This page is version ${pageVersion}, the station server version ${serverVersion}: reload the page (Ctrl+Shift+R) before testing.`;
}
