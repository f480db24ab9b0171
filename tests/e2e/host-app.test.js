'use strict';
// The demonstration's host app as the extension meets it: a real process, its real socket and
// its real HTTP server, driven with the protocol's request lines.
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const {test} = require('node:test');

const kHostApp = path.resolve(__dirname, '../../demo/host-app/main.js');
const kGroup = 'T4KQ8W2NXE.group.io.vessamoor.desktop';
const kAddon = process.env.GROUP_LOCATOR_MODULE;

// A scratch world: containers, a library with a few items, and the host app's environment.
function makeWorld(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'host-app-test-'));
  t.after(() => fs.rmSync(root, {recursive: true, force: true}));
  const library = path.join(root, 'library');
  fs.mkdirSync(path.join(library, 'Documents', 'Old'), {recursive: true});
  fs.writeFileSync(path.join(library, 'Welcome.txt'), 'welcome\n');
  fs.writeFileSync(path.join(library, 'Documents', 'Plans.txt'), 'plans\n');
  fs.writeFileSync(path.join(library, 'Documents', 'Contract.pdf'), 'contract\n');
  fs.writeFileSync(path.join(library, '.hidden'), 'not served\n');
  fs.symlinkSync('/etc', path.join(library, 'elsewhere'));
  const container = path.join(root, 'containers', kGroup);
  return {
    root,
    library,
    container,
    socketPath: path.join(container, 'backend.sock'),
    staging: path.join(container, 'staged-uploads'),
    env: {
      ...process.env,
      APP_GROUP_CONTAINERS_DIR: path.join(root, 'containers'),
      VESSAMOOR_LIBRARY: library,
      VESSAMOOR_GROUP_LOCATOR: kAddon,
      VESSAMOOR_HOST_KEEP: JSON.stringify(['Documents/Contract.pdf']),
    },
  };
}

// Starts the host app; resolves with the process once it serves (or ends), with its exit.
function startHostApp(t, world) {
  const child = spawn(
      process.execPath, [kHostApp, 'vessamoor://file-provider-launch'],
      {env: world.env, stdio: ['ignore', 'ignore', 'pipe']});
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  t.after(() => {
    if (child.exitCode === null) child.kill('SIGTERM');
    return exited;
  });
  const log = [];
  const serving = new Promise((resolve) => {
    readline.createInterface({input: child.stderr}).on('line', (line) => {
      log.push(line);
      if (line.includes(' serving ')) resolve();
    });
    exited.then(resolve);
  });
  return serving.then(() => ({child, exited, log}));
}

// One connection of the extension: request(method, params) resolves with the reply object.
async function connect(t, socketPath) {
  const socket = net.connect(socketPath);
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  t.after(() => socket.destroy());
  const waiting = new Map();
  const lines = [];
  const input = readline.createInterface({input: socket});
  // A connection the host app ends is what one test wants.
  input.on('error', () => {});
  input.on('line', (line) => {
    const reply = JSON.parse(line);
    lines.push(reply);
    const resolve = waiting.get(reply.id);
    if (resolve) {
      waiting.delete(reply.id);
      resolve(reply);
    }
  });
  let next = 0;
  return {
    socket,
    lines,
    request(method, params = {}) {
      const id = `R-${++next}`;
      socket.write(JSON.stringify({jsonrpc: '2.0', method, params, id}) + '\n');
      return new Promise((resolve) => waiting.set(id, resolve));
    },
    async result(method, params) {
      const reply = await this.request(method, params);
      assert.equal(reply.error, undefined, `${method}: ${JSON.stringify(reply.error)}`);
      return reply.result;
    },
    async fault(method, params) {
      const reply = await this.request(method, params);
      assert.equal(reply.result, undefined, `${method} should fail: ${JSON.stringify(reply)}`);
      return reply.error.code;
    },
  };
}

async function serve(t) {
  const world = makeWorld(t);
  const host = await startHostApp(t, world);
  return {world, host, client: await connect(t, world.socketPath)};
}

function byName(items) { return Object.fromEntries(items.map((item) => [item.filename, item])); }

function stage(world, text) {
  fs.mkdirSync(world.staging, {recursive: true});
  const staged = path.join(world.staging, `STAGED-${Math.random().toString(16).slice(2)}`);
  fs.writeFileSync(staged, text);
  return staged;
}

function download(url) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const length = response.headers['content-length'];
        resolve({status: response.statusCode, length, body: Buffer.concat(chunks)});
      });
    });
    request.on('error', reject);
  });
}

test(
    'listings serve folders and files, not hidden entries or links, with lasting identifiers',
    async (t) => {
      const {world, host, client} = await serve(t);
      const root = byName((await client.result('listItems', {})).items);
      assert.deepEqual(Object.keys(root), ['Documents', 'Welcome.txt']);
      assert.equal(root.Documents.isFolder, true);
      assert.equal(root.Documents.parentIdentifier, 'root');
      assert.equal(root['Welcome.txt'].size, 8);
      assert.match(root['Welcome.txt'].modifiedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.deepEqual(root['Welcome.txt'].permissions, {
        canAddChildren: false,
        canRename: true,
        canMove: true,
        canDelete: true,
        canWriteContents: true,
      });

      const documents = byName(
          (await client.result('listItems', {parentIdentifier: root.Documents.identifier})).items);
      assert.deepEqual(Object.keys(documents), ['Contract.pdf', 'Old', 'Plans.txt']);
      assert.equal(documents['Plans.txt'].parentIdentifier, root.Documents.identifier);
      assert.equal(documents['Contract.pdf'].permissions.canDelete, false);
      assert.equal(root.Documents.permissions.canDelete, false, 'it holds a kept item');

      const workingSet = (await client.result('listItems', {workingSet: true})).items;
      assert.deepEqual(
          workingSet.map((item) => item.filename).sort(),
          ['Contract.pdf', 'Documents', 'Old', 'Plans.txt', 'Welcome.txt']);
      const fetched =
          await client.result('getItem', {identifier: documents['Plans.txt'].identifier});
      assert.deepEqual(fetched, documents['Plans.txt']);

      // The identifiers outlive the process.
      host.child.kill('SIGTERM');
      assert.equal(await host.exited, 0);
      await startHostApp(t, world);
      const again = await connect(t, world.socketPath);
      assert.deepEqual(
          byName((await again.result('listItems', {workingSet: true})).items), byName(workingSet));
    });

test(
    'a rename or move keeps the identifier; an item gone behind its back is not found',
    async (t) => {
      const {world, client} = await serve(t);
      const root = byName((await client.result('listItems', {})).items);
      const welcome = root['Welcome.txt'];
      const renamed = await client.result('modifyItem', {
        identifier: welcome.identifier,
        filename: 'Hello.txt',
        parentIdentifier: root.Documents.identifier
      });
      assert.equal(renamed.identifier, welcome.identifier);
      assert.equal(renamed.filename, 'Hello.txt');
      assert.equal(renamed.parentIdentifier, root.Documents.identifier);
      assert.equal(
          fs.readFileSync(path.join(world.library, 'Documents', 'Hello.txt'), 'utf8'), 'welcome\n');
      // Folders take what they hold along.
      const movedFolder = await client.result(
          'modifyItem', {identifier: root.Documents.identifier, filename: 'Papers'});
      assert.equal(movedFolder.identifier, root.Documents.identifier);
      assert.equal(
          (await client.result('getItem', {identifier: welcome.identifier})).filename, 'Hello.txt');

      const papers = byName(
          (await client.result('listItems', {parentIdentifier: root.Documents.identifier})).items);
      assert.equal(
          await client.fault('modifyItem', {
            identifier: root.Documents.identifier,
            parentIdentifier: papers.Old.identifier,
          }),
          -32004, 'a folder cannot move into itself');
      assert.equal(
          await client.fault('modifyItem', {
            identifier: welcome.identifier,
            filename: 'Plans.txt',
          }),
          -32002);

      fs.rmSync(path.join(world.library, 'Papers', 'Hello.txt'));
      assert.equal(await client.fault('getItem', {identifier: welcome.identifier}), -32001);
      fs.writeFileSync(path.join(world.library, 'Papers', 'Hello.txt'), 'a new file\n');
      assert.equal(
          await client.fault('getItem', {identifier: welcome.identifier}), -32001,
          'a retired identifier stays retired');
      fs.rmSync(path.join(world.library, 'Papers', 'Plans.txt'));
      const listed = byName(
          (await client.result('listItems', {parentIdentifier: root.Documents.identifier})).items);
      assert.deepEqual(Object.keys(listed), ['Contract.pdf', 'Hello.txt', 'Old']);
      assert.equal(
          await client.fault('getItem', {identifier: papers['Plans.txt'].identifier}), -32001);
      assert.notEqual(listed['Hello.txt'].identifier, welcome.identifier);
    });

test('creation and modification read the staged copy, then remove it', async (t) => {
  const {world, client} = await serve(t);
  const folder = await client.result(
      'createItem', {parentIdentifier: 'root', filename: 'Notes', isFolder: true});
  assert.equal(folder.isFolder, true);
  assert.ok(fs.statSync(path.join(world.library, 'Notes')).isDirectory());

  const staged = stage(world, 'first draft\n');
  const file = await client.result('createItem', {
    parentIdentifier: folder.identifier,
    filename: 'todo.txt',
    isFolder: false,
    contentsPath: staged,
    contentsMimeType: 'text/plain',
  });
  assert.equal(file.size, 12);
  assert.equal(
      fs.readFileSync(path.join(world.library, 'Notes', 'todo.txt'), 'utf8'), 'first draft\n');
  assert.equal(fs.existsSync(staged), false);

  const rewrite = stage(world, 'second draft, longer\n');
  const rewritten = await client.result(
      'modifyItem', {identifier: file.identifier, contentsPath: rewrite, contentsMimeType: null});
  assert.equal(rewritten.identifier, file.identifier);
  assert.equal(rewritten.size, 21);
  assert.notEqual(rewritten.contentVersion, file.contentVersion);
  assert.equal(
      fs.readFileSync(path.join(world.library, 'Notes', 'todo.txt'), 'utf8'),
      'second draft, longer\n');
  assert.equal(fs.existsSync(rewrite), false);

  const empty = await client.result(
      'createItem', {parentIdentifier: 'root', filename: 'empty.txt', isFolder: false});
  assert.equal(empty.size, 0);

  // Refusals; a refused creation still removes its staged copy, and leaves no trace behind.
  const colliding = stage(world, 'again\n');
  assert.equal(
      await client.fault('createItem', {
        parentIdentifier: folder.identifier,
        filename: 'todo.txt',
        isFolder: false,
        contentsPath: colliding,
      }),
      -32002);
  assert.equal(fs.existsSync(colliding), false);
  assert.deepEqual(fs.readdirSync(path.join(world.library, 'Notes')), ['todo.txt']);
  assert.equal(
      await client.fault(
          'createItem', {parentIdentifier: 'root', filename: '.secret', isFolder: false}),
      -32005);
  for (const filename of ['', '..', 'a/b']) {
    assert.equal(
        await client.fault('createItem', {parentIdentifier: 'root', filename, isFolder: true}),
        -32602, JSON.stringify(filename));
  }
  assert.equal(
      await client.fault(
          'createItem', {parentIdentifier: 'nothing', filename: 'x', isFolder: true}),
      -32001);
  // Contents are read from the staging folder only, and anything else is left alone.
  const outside = path.join(world.root, 'outside.txt');
  fs.writeFileSync(outside, 'private\n');
  for (const contentsPath of [outside, path.join(world.staging, '..', 'outside.txt'), 'relative']) {
    assert.equal(
        await client.fault('createItem', {
          parentIdentifier: 'root',
          filename: 'stolen.txt',
          isFolder: false,
          contentsPath,
        }),
        -32004, contentsPath);
  }
  assert.equal(fs.readFileSync(outside, 'utf8'), 'private\n');
  assert.equal(fs.existsSync(path.join(world.library, 'stolen.txt')), false);
});

test('deletion: kept items and non-empty folders without recursive are refused', async (t) => {
  const {world, client} = await serve(t);
  const root = byName((await client.result('listItems', {})).items);
  const documents = byName(
      (await client.result('listItems', {parentIdentifier: root.Documents.identifier})).items);

  for (const [identifier, recursive] of [
           [documents['Contract.pdf'].identifier, false], [root.Documents.identifier, true],
           [documents.Old.identifier, 'yes']]) {
    const code = await client.fault('deleteItem', {identifier, recursive});
    assert.equal(code, recursive === 'yes' ? -32602 : -32006);
  }
  assert.ok(fs.existsSync(path.join(world.library, 'Documents', 'Contract.pdf')));

  fs.writeFileSync(path.join(world.library, 'Documents', 'Old', 'letter.txt'), 'old\n');
  assert.equal(
      await client.fault('deleteItem', {identifier: documents.Old.identifier, recursive: false}),
      -32006);
  assert.deepEqual(
      await client.result('deleteItem', {identifier: documents.Old.identifier, recursive: true}),
      {identifier: documents.Old.identifier});
  assert.equal(fs.existsSync(path.join(world.library, 'Documents', 'Old')), false);
  assert.deepEqual(
      await client.result(
          'deleteItem', {identifier: documents['Plans.txt'].identifier, recursive: false}),
      {identifier: documents['Plans.txt'].identifier});
  assert.equal(
      await client.fault('getItem', {identifier: documents['Plans.txt'].identifier}), -32001);
  assert.equal(await client.fault('deleteItem', {identifier: 'root', recursive: true}), -32004);
});

test(
    'download URLs are this host app\'s own: on 127.0.0.1, once each, with the length',
    async (t) => {
      const {world, client} = await serve(t);
      const big = Buffer.alloc(3 * 1024 * 1024 + 17);
      for (let i = 0; i < big.length; ++i) big[i] = (i * 7919) & 0xff;
      fs.writeFileSync(path.join(world.library, 'big.bin'), big);
      const root = byName((await client.result('listItems', {})).items);

      const offer = await client.result('fetchContents', {identifier: root['big.bin'].identifier});
      assert.deepEqual(offer.item, root['big.bin']);
      const url = new URL(offer.downloadUrl);
      assert.equal(url.hostname, '127.0.0.1');
      assert.match(url.pathname, /^\/contents\/[A-Za-z0-9_-]{43}$/);
      const first = await download(offer.downloadUrl);
      assert.equal(first.status, 200);
      assert.equal(first.length, String(big.length));
      assert.ok(first.body.equals(big));
      assert.equal((await download(offer.downloadUrl)).status, 404, 'a URL serves once');

      const other = await client.result('fetchContents', {identifier: root['big.bin'].identifier});
      assert.notEqual(other.downloadUrl, offer.downloadUrl);
      const guessed = new URL(other.downloadUrl);
      guessed.pathname =
          guessed.pathname.slice(0, -1) + (guessed.pathname.endsWith('A') ? 'B' : 'A');
      assert.equal((await download(guessed.href)).status, 404);
      assert.equal((await download(other.downloadUrl)).status, 200);

      const empty = await client.result(
          'createItem', {parentIdentifier: 'root', filename: 'e', isFolder: false});
      const emptyOffer = await client.result('fetchContents', {identifier: empty.identifier});
      assert.deepEqual(
          await download(emptyOffer.downloadUrl),
          {status: 200, length: '0', body: Buffer.alloc(0)});
      assert.equal(
          await client.fault('fetchContents', {identifier: root.Documents.identifier}), -32602);
    });

test('every request line gets one reply with its id; bad lines get faults', async (t) => {
  const {client} = await serve(t);
  const replies = await Promise.all([
    client.request('listItems', {parentIdentifier: null}),
    client.request('getItem', {identifier: 42}),
    client.request('getItem', {}),
    client.request('renameEverything', {}),
    client.request('listItems', []),
  ]);
  assert.deepEqual(replies.map((reply) => reply.id), ['R-1', 'R-2', 'R-3', 'R-4', 'R-5']);
  assert.equal(replies[0].result.items.length, 2, 'a null member counts as absent');
  assert.deepEqual(
      replies.slice(1).map((reply) => reply.error.code), [-32602, -32602, -32601, -32602]);
  for (const reply of replies) assert.equal(reply.jsonrpc, '2.0');

  const before = client.lines.length;
  client.socket.write('not json\n\n{"id":7,"method":"getItem"}\n{"method":"getItem"}\n');
  const last = await client.request('getItem', {identifier: 'root'});
  assert.equal(last.result.identifier, 'root');
  assert.deepEqual(
      client.lines.slice(before, -1).map((reply) => [reply.id, reply.error.code]),
      [[null, -32700], [null, -32700], [null, -32600]], 'a request without an id gets no reply');

  const closed = new Promise((resolve) => client.socket.once('close', resolve));
  client.socket.write(Buffer.alloc(2 * 1024 * 1024, 0x20));
  await closed;
});

test(
    'one instance: a second start leaves at once; a stale socket file is taken over', async (t) => {
      const world = makeWorld(t);
      fs.mkdirSync(world.container, {recursive: true});
      // A socket file that nobody listens at, as a host app that died leaves it (a closing
      // server removes its file: a second name keeps it).
      const stale = net.createServer();
      await new Promise((resolve) => stale.listen(world.socketPath, resolve));
      fs.linkSync(world.socketPath, `${world.socketPath}.kept`);
      await new Promise((resolve) => stale.close(resolve));
      fs.renameSync(`${world.socketPath}.kept`, world.socketPath);
      assert.ok(fs.lstatSync(world.socketPath).isSocket());

      const first = await startHostApp(t, world);
      assert.equal(first.child.exitCode, null, first.log.join('\n'));
      const client = await connect(t, world.socketPath);
      assert.equal((await client.result('getItem', {identifier: 'root'})).identifier, 'root');

      const second = await startHostApp(t, world);
      assert.equal(await second.exited, 0);
      assert.match(second.log.join('\n'), /another host app answers/);
      assert.equal((await client.result('getItem', {identifier: 'root'})).identifier, 'root');
      assert.equal(
          fs.readFileSync(path.join(world.container, 'host-app', 'pid'), 'utf8'),
          `${first.child.pid}\n`);

      first.child.kill('SIGTERM');
      assert.equal(await first.exited, 0);
      assert.equal(fs.existsSync(world.socketPath), false, 'it removes its socket');
    });

test('a host app stops when its library is gone or the process it watches has ended', async (t) => {
  const world = makeWorld(t);
  const host = await startHostApp(t, world);
  fs.rmSync(world.library, {recursive: true});
  assert.equal(await host.exited, 0);
  assert.match(host.log.join('\n'), /the library is gone/);

  const other = makeWorld(t);
  const watched = spawn(
      process.execPath, ['-e', 'process.stdin.resume()'], {stdio: ['pipe', 'ignore', 'ignore']});
  const watchedExit = new Promise((resolve) => watched.once('exit', resolve));
  other.env.VESSAMOOR_HOST_WATCH_PID = String(watched.pid);
  const watching = await startHostApp(t, other);
  assert.equal(watching.child.exitCode, null);
  watched.stdin.end();
  await watchedExit;
  assert.equal(await watching.exited, 0);
  assert.match(watching.log.join('\n'), new RegExp(`process ${watched.pid} has ended`));
});
