'use strict';
// containerPathForAppGroup as the host app meets it: the built module loaded by Node.js, with the
// containers' root in a temporary folder.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {test, before, after, beforeEach} = require('node:test');
const v8 = require('node:v8');
const vm = require('node:vm');

const {containerPathForAppGroup} = require(process.env.GROUP_LOCATOR_MODULE);

const kGroup = 'T4KQ8W2NXE.group.io.vessamoor.desktop';
const kMessage = 'containerPathForAppGroup takes the app group identifier as a string';

let scratch;
let root;
before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'group-locator-'));
  root = path.join(scratch, 'containers');
});
after(() => fs.rmSync(scratch, {recursive: true, force: true}));
beforeEach(() => {
  process.env.APP_GROUP_CONTAINERS_DIR = root;
});

test('anything but exactly one string throws the TypeError', () => {
  const cases = [[], ['a', 'b'], [42], [undefined], [null], [{}], [['a']]];
  for (const args of cases) {
    assert.throws(
        () => containerPathForAppGroup(...args),
        (error) => {
          assert.ok(error instanceof TypeError, `${args.length} argument(s)`);
          assert.equal(error.message, kMessage);
          assert.equal(error.code, undefined);
          return true;
        },
    );
  }
});

test('gives the absolute path of the container and creates it private', () => {
  const container = containerPathForAppGroup(kGroup);
  assert.equal(container, path.join(root, kGroup));
  assert.ok(path.isAbsolute(container));
  const stat = fs.statSync(container);
  assert.ok(stat.isDirectory());
  assert.equal(stat.mode & 0o777, 0o700);
  // The second lookup finds the same folder.
  assert.equal(containerPathForAppGroup(kGroup), container);
});

test('the root follows the environment at every call', () => {
  const xdg = path.join(scratch, 'xdg');
  const home = path.join(scratch, 'home');
  const cases = [
    {containers: '', xdg, home, expected: path.join(xdg, 'group-containers', kGroup)},
    {xdg: '', home, expected: path.join(home, '.local/share/group-containers', kGroup)},
    {expected: null},
  ];
  for (const c of cases) {
    for (const [name, value] of [
             ['APP_GROUP_CONTAINERS_DIR', c.containers],
             ['XDG_DATA_HOME', c.xdg],
             ['HOME', c.home],
    ]) {
      if (value === undefined)
        delete process.env[name];
      else
        process.env[name] = value;
    }
    assert.equal(containerPathForAppGroup(kGroup), c.expected);
  }
});

test('an identifier that is not one safe path component gives null and creates nothing', () => {
  fs.mkdirSync(root, {recursive: true});
  const before = fs.readdirSync(scratch).sort();
  for (const identifier of ['', '.', '..', 'a/b', '../escape', '/abs', 'a\0b']) {
    assert.equal(containerPathForAppGroup(identifier), null, JSON.stringify(identifier));
  }
  assert.deepEqual(fs.readdirSync(scratch).sort(), before);
  assert.equal(fs.existsSync(path.join(root, 'a')), false);
});

test('a long identifier is cut to the whole characters that fit in 255 bytes', () => {
  const cases = [
    {identifier: 'g'.repeat(300), used: 'g'.repeat(255)},
    // Two bytes each: the cut at 255 bytes would fall inside the 128th character.
    {identifier: 'é'.repeat(150), used: 'é'.repeat(127)},
    {identifier: 'g'.repeat(254) + '€', used: 'g'.repeat(254)},
  ];
  for (const {identifier, used} of cases) {
    const container = containerPathForAppGroup(identifier);
    assert.equal(container, path.join(root, used));
    assert.ok(fs.statSync(container).isDirectory());
  }
});

test('repeated calls do not grow memory', () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const settle = () => {
    gc();
    gc();
    return process.memoryUsage();
  };
  const run = (count) => {
    for (let i = 0; i < count; i++) {
      containerPathForAppGroup(kGroup);
      containerPathForAppGroup('..');
    }
  };
  // Warm up first, so that what the runtime keeps once (code, caches) is not counted.
  run(20000);
  const start = settle();
  run(200000);
  const end = settle();
  // A leak of even one small allocation per call would show as tens of megabytes here.
  const mib = (bytes) => (bytes / 1048576).toFixed(1);
  assert.ok(end.rss - start.rss < 16 * 1048576, `rss grew ${mib(end.rss - start.rss)} MiB`);
  assert.ok(
      end.heapUsed - start.heapUsed < 4 * 1048576,
      `heap grew ${mib(end.heapUsed - start.heapUsed)} MiB`);
});
