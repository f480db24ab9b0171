'use strict';
// A scratch world for one run of the story, all under one temporary folder: the app group
// containers, the File Provider state folder, the library the host app serves, the temporary
// folder and home of the processes, and their logs. Nothing outside it is touched.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kAppGroup = 'T4KQ8W2NXE.group.io.vessamoor.desktop';
// Library-relative paths that the host app refuses to delete.
const kKeptPaths = ['Documents/Contract.pdf'];

// Sanitizer settings pass through to the programs; nothing else of the caller's environment
// does, so that no real folder of the user's is ever used.
const kPassedThrough = /^(PATH|LANG|LC_[A-Z]+|TZ|[A-Z]*SAN_OPTIONS)$/;

// The longest socket path a socket address holds.
const kMaxSocketPathBytes = 103;

function makeWorld(build) {
  const socketTail = path.join('containers', kAppGroup, 'backend.sock');
  let base = os.tmpdir();
  if (Buffer.byteLength(path.join(base, 'vessamoor-story-XXXXXX', socketTail)) >
      kMaxSocketPathBytes) {
    base = '/tmp';  // a temporary folder too deep for the socket path
  }
  const root = fs.mkdtempSync(path.join(base, 'vessamoor-story-'));
  const world = {
    build,
    root,
    containers: path.join(root, 'containers'),
    container: path.join(root, 'containers', kAppGroup),
    state: path.join(root, 'file-provider'),
    library: path.join(root, 'library'),
    tmp: path.join(root, 'tmp'),
    home: path.join(root, 'home'),
    drafts: path.join(root, 'drafts'),
    logs: path.join(root, 'logs'),
  };
  for (const folder of [world.library, world.tmp, world.home, world.drafts, world.logs]) {
    fs.mkdirSync(folder, {recursive: true});
  }
  world.socketPath = path.join(world.container, 'backend.sock');
  world.staging = path.join(world.container, 'staged-uploads');
  world.hostPidFile = path.join(world.container, 'host-app', 'pid');
  world.hostLog = path.join(world.logs, 'host-app.log');
  world.extensionLog = path.join(world.logs, 'extension.log');
  world.appBundle = path.join(build, 'Vessamoor.app');
  world.hostExecutable = path.join(world.appBundle, 'Contents', 'MacOS', 'Vessamoor');
  world.program = path.join(
      world.appBundle, 'Contents', 'PlugIns', 'VessamoorProvider.appex', 'Contents', 'MacOS',
      'VessamoorProvider');
  world.domainctl = path.join(build, 'bin', 'vessamoor-domainctl');
  world.nodeWithAddon = path.join(build, 'demo', 'node-with-addon');
  world.addon = path.join(build, 'addon', 'group-locator');

  const passed = Object.entries(process.env).filter(([name]) => kPassedThrough.test(name));
  world.env = {
    ...Object.fromEntries(passed),
    HOME: world.home,
    TMPDIR: world.tmp,
    APP_GROUP_CONTAINERS_DIR: world.containers,
    FILE_PROVIDER_STATE_DIR: world.state,
    VESSAMOOR_LIBRARY: world.library,
    VESSAMOOR_HOST_LOG: world.hostLog,
    VESSAMOOR_HOST_KEEP: JSON.stringify(kKeptPaths),
    // Should this story be killed before it can end the host app, the host app ends itself.
    VESSAMOOR_HOST_WATCH_PID: String(process.pid),
  };
  return world;
}

// The library at the start of the story.
function seedLibrary(world) {
  const put = (relativePath, contents) => {
    const file = path.join(world.library, relativePath);
    fs.mkdirSync(path.dirname(file), {recursive: true});
    fs.writeFileSync(file, contents);
  };
  put('Welcome.txt', 'Welcome to your Vessamoor library.\n');
  put('Documents/Plans.txt', 'Spring: paint the boat.\nSummer: sail to the islands.\n');
  put('Documents/Contract.pdf', '%PDF-1.4\n% a contract the library keeps\n');
  put('Photos/harbour.jpg', crypto.randomBytes(1536 * 1024));
}

// Every served path of the library, relative, sorted (hidden names left out, as the host app).
function libraryPaths(world, folder = '') {
  const found = [];
  for (const entry of fs.readdirSync(path.join(world.library, folder), {withFileTypes: true})) {
    if (entry.name.startsWith('.')) continue;
    const relativePath = folder === '' ? entry.name : `${folder}/${entry.name}`;
    found.push(relativePath);
    if (entry.isDirectory()) found.push(...libraryPaths(world, relativePath));
  }
  return found.sort();
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

module.exports = {
  kAppGroup,
  kKeptPaths,
  makeWorld,
  seedLibrary,
  libraryPaths,
  sha256
};
