'use strict';
// A small host app for trying the system: it serves one local folder (the library) to the File
// Provider extension over the extension's socket in the app group container, with the contents
// behind download URLs on 127.0.0.1. The extension starts it on demand with the launch URL as
// its argument; it runs as one instance and leaves at once when another one already listens.
//
// Set through the environment (a launched host app inherits the extension's):
//   VESSAMOOR_LIBRARY         the folder to serve (required)
//   VESSAMOOR_GROUP_LOCATOR   the group-locator addon, its package folder or .node file (required)
//   VESSAMOOR_HOST_LOG        a file to append the log to (default: standard error)
//   VESSAMOOR_HOST_KEEP       a JSON array of library-relative paths that may not be deleted
//   VESSAMOOR_HOST_WATCH_PID  a process id: the host app ends when that process has ended
//   APP_GROUP_CONTAINERS_DIR  read by the addon: where the app group containers are
//
// Its own state (the item identifiers, its process id) lives in "host-app" in the container.
const fs = require('node:fs');
const path = require('node:path');

const {ContentsServer} = require('./lib/contents-server');
const {listenExclusively, probe, removeOwnSocket} = require('./lib/exclusive-socket');
const {ItemIds} = require('./lib/item-ids');
const {Library} = require('./lib/library');
const {createLog} = require('./lib/log');
const {createMethods} = require('./lib/methods');
const {createRpcServer} = require('./lib/rpc-server');

const kAppGroup = 'T4KQ8W2NXE.group.io.vessamoor.desktop';
const kSocketName = 'backend.sock';
const kMaxSocketPathBytes = 103;
const kCheckIntervalMs = 2000;

const log = createLog(process.env.VESSAMOOR_HOST_LOG);

function fail(message) {
  log(message);
  process.exit(1);
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

function leave(socketPath) {
  log(`another host app answers at ${socketPath}; leaving`);
  process.exit(0);
}

function requiredSetting(name) {
  const value = process.env[name];
  if (!value) fail(`${name} is not set`);
  return value;
}

function keptPaths() {
  const text = process.env.VESSAMOOR_HOST_KEEP;
  if (!text) return [];
  const list = JSON.parse(text);
  if (!Array.isArray(list) || !list.every((p) => typeof p === 'string')) {
    fail('VESSAMOOR_HOST_KEEP is not a JSON array of paths');
  }
  return list;
}

async function main() {
  const launchedWith = process.argv.slice(2);
  log(`started (pid ${process.pid})` +
      (launchedWith.length > 0 ? ` with ${JSON.stringify(launchedWith)}` : ''));

  const libraryFolder = requiredSetting('VESSAMOOR_LIBRARY');
  const {containerPathForAppGroup} =
      require(path.resolve(requiredSetting('VESSAMOOR_GROUP_LOCATOR')));
  const container = containerPathForAppGroup(kAppGroup);
  if (container === null) fail(`no app group container for ${kAppGroup}`);
  log(`the app group container (from group-locator): ${container}`);
  const socketPath = path.join(container, kSocketName);
  if (Buffer.byteLength(socketPath) > kMaxSocketPathBytes) {
    fail(`the socket path ${socketPath} is longer than ${kMaxSocketPathBytes} bytes`);
  }
  // The launch starts the executable on every launch: a second instance leaves at once.
  if ((await probe(socketPath)) === 'answers') leave(socketPath);

  const stateFolder = path.join(container, 'host-app');
  fs.mkdirSync(stateFolder, {recursive: true, mode: 0o700});
  const ids = new ItemIds(path.join(stateFolder, 'items.json'), log);
  const library = new Library({
    root: libraryFolder,
    ids,
    stagingFolder: path.join(container, 'staged-uploads'),
    keep: keptPaths(),
  });
  const contents = new ContentsServer((id) => library.contentsPath(id), log);
  // The identifiers made or retired by a request are saved before its reply goes out.
  const saveIds = () => {
    try {
      ids.save();
    } catch (error) {
      log(`saving the identifiers failed: ${error.message}`);
    }
  };
  const rpc = createRpcServer(createMethods(library, contents), log, saveIds);

  await contents.start();
  if (!(await listenExclusively(rpc, socketPath))) leave(socketPath);
  const socketInode = fs.lstatSync(socketPath).ino;
  const pidFile = path.join(stateFolder, 'pid');
  fs.writeFileSync(pidFile, `${process.pid}\n`);
  log(`serving ${library.root} at ${socketPath}`);

  const stop = (why) => {
    log(`stopping: ${why}`);
    removeOwnSocket(socketPath, socketInode);
    fs.rmSync(pidFile, {force: true});
    process.exit(0);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  // Nobody may be left to end a host app that was started on demand: it ends with its library,
  // or with the process that it was told to watch.
  const watched = Number(process.env.VESSAMOOR_HOST_WATCH_PID) || 0;
  setInterval(() => {
    if (!fs.existsSync(library.root)) stop('the library is gone');
    if (watched > 0 && !isRunning(watched)) stop(`process ${watched} has ended`);
  }, kCheckIntervalMs).unref();
}

main().catch((error) => fail(`failed: ${error.stack}`));
