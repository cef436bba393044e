// ESLint's recommended rules over the station page's modules (browser) and these tools
// (node). Run from the repository root by scripts/check-format.sh.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['**/node_modules/**', 'tools/station-tests/out/**'] },
  js.configs.recommended,
  {
    files: ['station/js/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.browser, Chart: 'readonly' } },
  },
  {
    // The browser tests hand functions to the page (page.evaluate), which run there.
    files: ['tools/station-tests/**/*.{js,mjs}'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
  },
];
