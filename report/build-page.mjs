// Builds the report page: report/page/report.html with its style, its script and the libraries
// it draws with inlined, so that report.html needs nothing but itself. Run by the build after
// `npm ci`; the report writer puts the run's data in place of @REPORT-DATA@.
//
//   node build-page.mjs NODE_MODULES_DIR PAGE_DIR OUTPUT
import { readFileSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const [modules, pageDir, output] = process.argv.slice(2);
if (!output) {
  console.error('usage: node build-page.mjs NODE_MODULES_DIR PAGE_DIR OUTPUT');
  process.exit(2);
}

// Each library as the browser takes it, in the order the page needs them.
const libraries = [
  { name: 'vis-timeline', file: 'standalone/umd/vis-timeline-graph2d.min.js' },
  { name: 'wavedrom', file: 'skins/default.js' },
  { name: 'wavedrom', file: 'skins/narrow.js' },
  { name: 'wavedrom', file: 'wavedrom.min.js' },
];

function packageJson(name) {
  return JSON.parse(readFileSync(join(modules, name, 'package.json'), 'utf8'));
}

function licenceText(name) {
  const dir = join(modules, name);
  const file = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f));
  return file ? readFileSync(join(dir, file), 'utf8').trim() : '';
}

// The package and every package its bundle may carry (its dependencies and peers, all the way
// down), each with its licence as the package ships it.
function licences(name) {
  const seen = new Set();
  const order = [];
  const visit = (n) => {
    if (seen.has(n) || !existsSync(join(modules, n, 'package.json'))) {
      return;
    }
    seen.add(n);
    order.push(n);
    const p = packageJson(n);
    for (const d of Object.keys({ ...(p.dependencies || {}), ...(p.peerDependencies || {}) })) {
      if (!d.startsWith('@types/')) {
        visit(d);
      }
    }
  };
  visit(name);
  return order
    .map((n) => {
      const p = packageJson(n);
      return `${n} ${p.version} (${p.license})\n\n${licenceText(n)}`;
    })
    .join('\n\n----\n\n');
}

// Inline script text must not close its element, and must not send the browser after a source
// map that is not there.
function inlineScript(text) {
  return text.replace(/^\/\/# sourceMappingURL=.*$/gm, '').replace(/<\/(script)/gi, '<\\/$1');
}

function comment(text) {
  return `/*!\n${text.replace(/\*\//g, '* /')}\n*/\n`;
}

const licenced = new Set();
let libs = '';
for (const lib of libraries) {
  let head = '';
  if (!licenced.has(lib.name)) {
    licenced.add(lib.name);
    head = comment(`Inlined from the npm package ${lib.name}; its licence, and those of the packages it bundles:\n\n${licences(lib.name)}`);
  }
  const text = readFileSync(join(modules, lib.name, lib.file), 'utf8');
  libs += `<script>\n${head}${inlineScript(text)}\n</script>\n`;
}

let page = readFileSync(join(pageDir, 'report.html'), 'utf8');
const style = readFileSync(join(pageDir, 'report.css'), 'utf8');
const script = readFileSync(join(pageDir, 'report.js'), 'utf8');
const parts = {
  '<!--@STYLE@-->': `<style>\n${style}</style>`,
  '<!--@LIBRARIES@-->': libs,
  '<!--@SCRIPT@-->': `<script>\n${inlineScript(script)}</script>`,
};
for (const [marker, text] of Object.entries(parts)) {
  if (!page.includes(marker)) {
    console.error(`build-page: ${marker} is missing from report.html`);
    process.exit(1);
  }
  page = page.replace(marker, () => text);
}
if (page.split('@REPORT-DATA@').length !== 2) {
  console.error('build-page: report.html must hold @REPORT-DATA@ exactly once');
  process.exit(1);
}
writeFileSync(output, page);
