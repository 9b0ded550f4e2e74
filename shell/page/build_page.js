// Builds the installer page the program carries: the page template with the
// logo as a data URI and jQuery inline, so the page needs no file or network.
// Usage: node build_page.js <template.html> <logo.svg> <jquery.js> <out.html>
'use strict';
const fs = require('fs');

const [template, logo, jquery, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: build_page.js <template.html> <logo.svg> <jquery.js> <out.html>');
  process.exit(2);
}

const logoUri = 'data:image/svg+xml;base64,' + fs.readFileSync(logo).toString('base64');
const script = fs.readFileSync(jquery, 'utf8');
// An inline script ends at the first "</script": a library holding one would
// cut the page short, so refuse it instead of shipping a broken page.
if (/<\/script/i.test(script)) {
  console.error('build_page.js: ' + jquery + ' contains "</script"; it cannot be inlined');
  process.exit(1);
}
// Function replacers: the library's text holds "$&"-style sequences that a
// plain replacement string would expand.
const html = fs.readFileSync(template, 'utf8')
  .replace('@ZIR_LOGO_DATA_URI@', () => logoUri)
  .replace('@ZIR_JQUERY@', () => script);
fs.writeFileSync(out + '.tmp', html);
fs.renameSync(out + '.tmp', out);
