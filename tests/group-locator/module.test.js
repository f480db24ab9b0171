'use strict';
// The built module as a file: what it exports to JavaScript and to the dynamic linker, what it
// links, and its package.
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {test} = require('node:test');
const {Worker} = require('node:worker_threads');

const modulePath = process.env.GROUP_LOCATOR_MODULE;

test('registration sets the one function on the exports object it is given', () => {
  const existing = () => {};
  const module = {exports: {existing}};
  const exports = module.exports;
  process.dlopen(module, modulePath);
  assert.equal(module.exports, exports);
  assert.deepEqual(Object.keys(exports), ['existing', 'containerPathForAppGroup']);
  assert.equal(exports.existing, existing);
  assert.equal(typeof exports.containerPathForAppGroup, 'function');
  assert.equal(exports.containerPathForAppGroup.name, 'containerPathForAppGroup');
});

test('the package next to the module loads it', () => {
  const packageFolder = path.dirname(modulePath);
  const entry = require.resolve(packageFolder);
  assert.equal(entry, modulePath);
  assert.equal(typeof require(packageFolder).containerPathForAppGroup, 'function');
  const manifest = JSON.parse(fs.readFileSync(path.join(packageFolder, 'package.json'), 'utf8'));
  assert.ok(fs.existsSync(path.join(packageFolder, manifest.types)));
});

test('only the two entry points are exported', () => {
  const symbols = (...options) =>
      execFileSync(
          'nm', ['-D', ...options, '--format=just-symbols', modulePath], {encoding: 'utf8'})
          .split('\n')
          .filter(Boolean)
          .sort();
  assert.deepEqual(symbols('--defined-only'), [
    'napi_register_module_v1',
    'node_api_module_get_api_version_v1',
  ]);
  // Node-API itself is left to the process that loads the module.
  assert.ok(symbols('--undefined-only').includes('napi_create_function'));
});

test('links nothing but the C++ runtime and the system libraries', () => {
  const dynamic = execFileSync('readelf', ['-d', modulePath], {encoding: 'utf8'});
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
  // The sanitizer builds add their runtimes.
  const allowed = /^(libstdc\+\+|libgcc_s|libc|libm|ld-linux-x86-64|libasan|libubsan|libtsan)\.so/;
  assert.ok(needed.length > 0);
  for (const library of needed) assert.match(library, allowed);
});

test('a worker environment calls the module alongside the main thread', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'group-locator-'));
  try {
    process.env.APP_GROUP_CONTAINERS_DIR = root;
    const {containerPathForAppGroup} = require(modulePath);
    const worker = new Worker(path.join(__dirname, 'callFromWorker.js'));
    const messages = [];
    const done = new Promise((resolve, reject) => {
      worker.on('message', (message) => messages.push(message) === 2 && resolve());
      worker.once('error', reject);
    });
    await new Promise((resolve) => worker.once('message', resolve));
    // The worker is calling now; so is this thread.
    const results = new Set();
    for (let i = 0; i < 20000; i++) results.add(containerPathForAppGroup(i % 2 ? 'm' : '..'));
    await done;
    assert.deepEqual([...results], [null, path.join(root, 'm')]);
    assert.deepEqual(messages[1], [null, path.join(root, 'w')]);
    await worker.terminate();
  } finally {
    fs.rmSync(root, {recursive: true, force: true});
  }
});
