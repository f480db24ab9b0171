'use strict';
// The story, step by step: what the system, the user and the host app do, and what must come of
// it. Each step prints what happens and checks every answer; the first surprise ends the story.
const crypto = require('node:crypto');
const {spawnSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {fileURLToPath} = require('node:url');

const {ExtensionProgram} = require('./channel');
const {domainctl, domainRecord, placeInDomainFolder} = require('./domain');
const {kAppGroup, kKeptPaths, libraryPaths, sha256} = require('./world');

const kDomain = {
  identifier: 'io.vessamoor.desktop.library',
  displayName: 'Vessamoor'
};
const kRoot = 'NSFileProviderRootContainerItemIdentifier';
const kWorkingSet = 'NSFileProviderWorkingSetContainerItemIdentifier';
const kTrash = 'NSFileProviderTrashContainerItemIdentifier';
const kFolderType = 'inode/directory';
const kLaunchUrl = 'vessamoor://file-provider-launch';
const kFileProviderErrors = 'NSFileProviderErrorDomain';

// The platform's bit values of an item's fields, as the channel carries them.
const kFields = {
  contents: 1,
  filename: 2,
  parentItemIdentifier: 4,
};
// And of an item's capabilities.
const kCapabilities = {
  allowsDeleting: 32,
};

// Who asks, as the channel's "request" member says it.
const kFinder = {
  isSystemRequest: false,
  isFileViewerRequest: true
};
const kAnApp = {
  isSystemRequest: false,
  isFileViewerRequest: false
};
const kSystem = {
  isSystemRequest: true,
  isFileViewerRequest: false
};

// Sends a call, prints it and what came back (every event of an enumeration), and returns the
// answer. An answer with "error" is returned like any other: the step checks it.
async function send(story, word, members = {}) {
  const id = story.extension.nextId;
  story.report.sent({id, call: word, ...members});
  const answer = await story.extension.call(word, members);
  for (const message of answer.events ?? [answer]) story.report.answered(message);
  return answer;
}

function describeError(error) {
  return error ? `${error.domain} ${error.code}: ${error.localizedDescription}` : 'no error';
}

// The items of an enumeration that listed them, checked to have come in one batch and ended
// without a page to follow.
function enumeratedItems(report, answer) {
  const events = answer.events ?? [];
  const last = events.at(-1);
  report.check(
      last?.event === 'finishEnumeratingUpToPage' && last.page === null,
      'the enumeration finished with no page to follow',
      last?.error ? describeError(last.error) : JSON.stringify(answer));
  const batches = events.filter((event) => event.event === 'didEnumerateItems');
  report.check(
      batches.length === 1 && events.length === 2, 'the items came in one batch, then the end');
  return batches[0].items;
}

// Library-relative paths of channel items, from their parent chain.
function pathsOf(items, known = new Map()) {
  const byId = new Map(items.map((item) => [item.itemIdentifier, item]));
  const pathOf = (item) => {
    if (item.parentItemIdentifier === kRoot) return item.filename;
    const parent = byId.get(item.parentItemIdentifier);
    const parentPath = parent ? pathOf(parent) : known.get(item.parentItemIdentifier);
    return parentPath === undefined ? undefined : `${parentPath}/${item.filename}`;
  };
  return new Map(items.map((item) => [item.itemIdentifier, pathOf(item)]));
}

function sameMembers(a, b) {
  return a.length === b.length && [...a].sort().every((x, i) => x === [...b].sort()[i]);
}

function processState(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return {state: fields[0], parent: Number(fields[1])};
  } catch {
    return null;
  }
}

function commandLine(pid) {
  return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
}

// Writes a file the user made, outside the domain, for the extension to stage.
function draft(story, name, text) {
  const file = path.join(story.world.drafts, name);
  fs.writeFileSync(file, text);
  return file;
}

// The steps in their order: [title, run(story)].
const steps = [];
function step(title, run) { steps.push([title, run]); }

step('The bundles the build lays out', async ({world, report}) => {
  const files = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, {withFileTypes: true})) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory())
        walk(full);
      else
        files.push(path.relative(world.build, full));
    }
  };
  walk(world.appBundle);
  report.say(files.sort().join('\n'));
  const plist = fs.readFileSync(
      path.join(
          world.appBundle, 'Contents', 'PlugIns', 'VessamoorProvider.appex', 'Contents',
          'Info.plist'),
      'utf8');
  const keys = [...plist.matchAll(/<key>([^<]*)<\/key>\s*<string>([^<]*)<\/string>/g)];
  report.say(`the extension's Info.plist: ${keys.map(([, k, v]) => `${k}=${v}`).join(', ')}`);
  report.say(
      'Contents/MacOS/Vessamoor is the host app of this demonstration ' +
      '(demo/host-app, run by Node.js)');
  report.check(fs.existsSync(world.program), 'the extension\'s program is in its bundle');
});

step('The host app registers the domain with the domain control tool', async (story) => {
  const {world, report} = story;
  for (const command of ['add-domain', 'status']) {
    const {status, output} = domainctl(world, command);
    report.say(`$ vessamoor-domainctl ${command}\n${output}`);
    report.check(status === 0, `${command} succeeded`, `exit status ${status}`);
  }
  const status = JSON.parse(domainctl(world, 'status').output);
  report.check(
      status.registered && status.userEnabled && !status.paused,
      'the domain is registered, enabled and not paused');
  story.domainFolder = domainRecord(world, kDomain.identifier).rootPath;
  report.say(`its folder: ${story.domainFolder}`);
});

step('The host app\'s JavaScript finds the app group container', async ({world, report}) => {
  const script = 'const {containerPathForAppGroup} = require(process.argv[1]);' +
      'console.log(JSON.stringify([containerPathForAppGroup(process.argv[2]),' +
      ' containerPathForAppGroup("../elsewhere")]));';
  const run = spawnSync(
      world.nodeWithAddon, ['-e', script, world.addon, kAppGroup],
      {env: world.env, encoding: 'utf8'});
  report.check(run.status === 0, 'Node.js loaded the addon', run.stderr);
  const [container, unsafe] = JSON.parse(run.stdout);
  report.say(`containerPathForAppGroup("${kAppGroup}")\n  gives ${container}`);
  report.say(`containerPathForAppGroup("../elsewhere") gives ${unsafe}`);
  report.check(container === world.container, 'the container lies in the scratch folder');
  report.check(unsafe === null, 'a group that is no single path component has no container');
});

step('The system starts the extension for the domain', async (story) => {
  const {world, report} = story;
  story.extension =
      new ExtensionProgram(world.program, {env: world.env, logFile: world.extensionLog});
  await story.extension.spawned;
  report.say(
      `VessamoorProvider runs as pid ${story.extension.pid}; its log: ${world.extensionLog}`);
  const answer = await send(story, 'init', {domain: kDomain});
  report.check(answer.done === true, 'init is done');
  report.check(
      !fs.existsSync(world.socketPath), 'no host app is running yet: nothing listens',
      world.socketPath);
});

step('Without the host app, the extension answers for itself', async (story) => {
  const {world, report} = story;
  const root = await send(story, 'item', {identifier: kRoot, request: kFinder});
  report.check(
      root.item?.itemIdentifier === kRoot && root.item.filename === kDomain.displayName,
      'the root container is the folder "Vessamoor"', describeError(root.error));
  const trash = await send(story, 'item', {identifier: kTrash, request: kFinder});
  report.check(
      trash.error?.code === -1005, 'there is no trash (-1005)', describeError(trash.error));
  const other = await send(story, 'item', {identifier: 'report.pdf', request: kFinder});
  report.check(
      other.error?.domain === kFileProviderErrors && other.error.code === -1004,
      'any other item: the server is unreachable (-1004)', describeError(other.error));
  report.check(
      !fs.existsSync(world.socketPath) && !fs.existsSync(world.hostLog),
      'a look-up never starts the host app');
  const line = 'not a call';
  report.say(`system    → ${line}`);
  const refused = await story.extension.sendNonCall(line);
  report.answered(refused);
  report.check(
      refused.id === null && refused.error?.domain === 'SystemChannel',
      'a line that is no call is refused, and the extension goes on');
});

step('Finder lists the root folder; the extension starts the host app to answer', async (story) => {
  const {world, report} = story;
  const made = await send(story, 'enumerator', {container: kRoot, request: kFinder});
  report.check(Number.isInteger(made.enumerator), 'an enumerator for the root', made.error);
  const items =
      enumeratedItems(report, await send(story, 'enumerateItems', {enumerator: made.enumerator}));
  report.items(items);
  const top = libraryPaths(world).filter((p) => !p.includes('/'));
  report.check(
      sameMembers(items.map((item) => item.filename), top),
      'the listing is the library\'s top level', items.map((i) => i.filename).join());
  report.check(
      items.every((item) => item.parentItemIdentifier === kRoot),
      'every item\'s parent is the root container');
  report.check(
      items.every(
          (item) => (item.contentType === kFolderType) ===
              fs.statSync(path.join(world.library, item.filename)).isDirectory()),
      'folders are folders, files are files');
  story.ids = new Map(items.map((item) => [item.filename, item.itemIdentifier]));

  const hostPid = Number(fs.readFileSync(world.hostPidFile, 'utf8'));
  story.hostPid = hostPid;
  const host = processState(hostPid);
  report.say(`the host app runs as pid ${hostPid}: ${commandLine(hostPid).join(' ')}`);
  report.check(
      host !== null && host.parent === story.extension.pid,
      'the extension started it (its parent is the extension, not this demo)',
      JSON.stringify(host));
  report.check(commandLine(hostPid).at(-1) === kLaunchUrl, `it was opened with ${kLaunchUrl}`);
  report.check(fs.existsSync(world.socketPath), 'it listens on backend.sock in the container');
});

step('A second start of the host app leaves at once', async ({world, report, hostPid}) => {
  const run = spawnSync(world.hostExecutable, [kLaunchUrl], {env: world.env, timeout: 30000});
  report.say(`$ Vessamoor.app/Contents/MacOS/Vessamoor ${kLaunchUrl}  (exit status ${run.status})`);
  report.check(run.status === 0, 'the second instance exited with status 0');
  report.check(
      Number(fs.readFileSync(world.hostPidFile, 'utf8')) === hostPid &&
          processState(hostPid) !== null,
      'the first one still serves');
});

step('An app lists the folder Documents', async (story) => {
  const {world, report} = story;
  const made =
      await send(story, 'enumerator', {container: story.ids.get('Documents'), request: kAnApp});
  const items =
      enumeratedItems(report, await send(story, 'enumerateItems', {enumerator: made.enumerator}));
  report.items(items);
  report.check(
      sameMembers(
          items.map((item) => item.filename),
          fs.readdirSync(path.join(world.library, 'Documents'))),
      'the listing is the folder\'s');
  report.check(
      items.every((item) => item.parentItemIdentifier === story.ids.get('Documents')),
      'their parent is Documents');
  for (const item of items) story.ids.set(`Documents/${item.filename}`, item.itemIdentifier);
  const contract = items.find((item) => item.filename === 'Contract.pdf');
  report.check(
      (contract.capabilities & kCapabilities.allowsDeleting) === 0 &&
          (items.find((item) => item.filename === 'Plans.txt').capabilities &
           kCapabilities.allowsDeleting) !== 0,
      'Contract.pdf may not be deleted (no deleting capability); Plans.txt may');
});

step('The system lists the working set and asks for its sync anchor', async (story) => {
  const {world, report} = story;
  const made = await send(story, 'enumerator', {container: kWorkingSet, request: kSystem});
  story.workingSet = made.enumerator;
  const items =
      enumeratedItems(report, await send(story, 'enumerateItems', {enumerator: made.enumerator}));
  const paths = pathsOf(items);
  report.items(items, (item) => paths.get(item.itemIdentifier));
  report.check(
      sameMembers([...paths.values()], libraryPaths(world)),
      'the working set is every item of the library');
  for (const [id, p] of paths) story.ids.set(p, id);
  const anchor = await send(story, 'currentSyncAnchor', {enumerator: made.enumerator});
  report.check(
      typeof anchor.anchor === 'string' && anchor.anchor.length > 0,
      'the working set has a sync anchor');
  story.anchor = anchor.anchor;
});

step('The system looks up one item: Documents/Plans.txt', async (story) => {
  const {world, report} = story;
  const answer = await send(
      story, 'item', {identifier: story.ids.get('Documents/Plans.txt'), request: kSystem});
  report.check(
      answer.item !== undefined, 'the extension answered with the item',
      describeError(answer.error));
  const onDisk = fs.statSync(path.join(world.library, 'Documents', 'Plans.txt'));
  report.check(
      answer.item.filename === 'Plans.txt' &&
          answer.item.parentItemIdentifier === story.ids.get('Documents') &&
          answer.item.documentSize === onDisk.size,
      `it is Plans.txt in Documents, ${onDisk.size} bytes`);
  report.check(
      typeof answer.item.itemVersion?.contentVersion === 'string' &&
          answer.item.contentModificationDate !== undefined,
      'with a version and a modification date');
});

step('Finder opens Photos/harbour.jpg: the extension fetches its contents', async (story) => {
  const {world, report} = story;
  const identifier = story.ids.get('Photos/harbour.jpg');
  const fetchId = story.extension.nextId;
  const fetching = send(story, 'fetchContents', {identifier, request: kFinder});
  const early = await send(story, 'progress', {target: fetchId});
  report.say(`progress while it runs: ${early.completed} of ${early.total}`);
  const answer = await fetching;
  report.check(
      typeof answer.url === 'string' && answer.item !== undefined,
      'the extension answered with a file and the item', describeError(answer.error));
  const file = fileURLToPath(answer.url);
  const progress = await send(story, 'progress', {target: fetchId});
  report.check(
      progress.total === 100 && progress.completed === 100 && !progress.cancelled,
      'its progress: 100 of 100, not cancelled');
  const original = path.join(world.library, 'Photos', 'harbour.jpg');
  const size = fs.statSync(file).size;
  report.say(`fetched into ${file}\n${size} bytes, SHA-256 ${sha256(file)}`);
  report.check(path.dirname(file) === world.tmp, 'the file lies in the extension\'s TMPDIR');
  report.check(
      sha256(file) === sha256(original) && size === fs.statSync(original).size,
      'the fetched bytes are the library\'s, byte for byte');
  report.check(
      answer.item.itemIdentifier === identifier && answer.item.documentSize === size,
      'the item is harbour.jpg with that size');
  // As the system does: the downloaded file goes to its place in the domain's folder.
  const placed = placeInDomainFolder(world, kDomain.identifier, 'Photos/harbour.jpg', file, {
    [story.ids.get('Photos')]: 'Photos',
    [identifier]: 'Photos/harbour.jpg',
  });
  report.say(`the system keeps it at ${placed}`);
});

step('Finder creates a folder: Notes', async (story) => {
  const {world, report} = story;
  const answer = await send(story, 'createItem', {
    template: {
      itemIdentifier: crypto.randomUUID().toUpperCase(),
      parentItemIdentifier: kRoot,
      filename: 'Notes',
      contentType: kFolderType,
    },
    fields: kFields.filename | kFields.parentItemIdentifier,
    options: 0,
    request: kFinder,
  });
  report.check(
      answer.item !== undefined && answer.error === undefined,
      'the extension answered with the new item', describeError(answer.error));
  report.check(
      answer.item.contentType === kFolderType && answer.item.filename === 'Notes',
      'it is a folder named Notes');
  report.check(
      fs.statSync(path.join(world.library, 'Notes')).isDirectory(),
      'the library has the folder Notes');
  story.ids.set('Notes', answer.item.itemIdentifier);
});

step('Finder saves a new file in it: Notes/todo.txt', async (story) => {
  const {world, report} = story;
  const text = 'buy rope\n';
  const source = draft(story, 'todo.txt', text);
  const answer = await send(story, 'createItem', {
    template: {
      itemIdentifier: crypto.randomUUID().toUpperCase(),
      parentItemIdentifier: story.ids.get('Notes'),
      filename: 'todo.txt',
      contentType: 'text/plain',
    },
    fields: kFields.contents | kFields.filename | kFields.parentItemIdentifier,
    contents: source,
    options: 0,
    request: kFinder,
  });
  report.check(
      answer.item !== undefined && answer.error === undefined,
      'the extension answered with the new item', describeError(answer.error));
  const file = path.join(world.library, 'Notes', 'todo.txt');
  report.check(
      fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text,
      `the library has Notes/todo.txt with its ${text.length} bytes`);
  report.check(
      answer.item.parentItemIdentifier === story.ids.get('Notes') &&
          answer.item.documentSize === text.length,
      'the item is in Notes, with that size');
  report.check(
      fs.readdirSync(world.staging).length === 0,
      'the host app read the staged copy and removed it');
  story.todo = answer.item;
});

step('Finder renames it: todo.txt becomes shopping.txt', async (story) => {
  const {world, report} = story;
  const answer = await send(story, 'modifyItem', {
    item: {...story.todo, filename: 'shopping.txt'},
    baseVersion: story.todo.itemVersion,
    changedFields: kFields.filename,
    options: 0,
    request: kFinder,
  });
  report.check(
      answer.item !== undefined && answer.error === undefined,
      'the extension answered with the item', describeError(answer.error));
  report.check(
      answer.item.itemIdentifier === story.todo.itemIdentifier &&
          answer.item.filename === 'shopping.txt',
      'same identifier, new name');
  report.check(
      sameMembers(fs.readdirSync(path.join(world.library, 'Notes')), ['shopping.txt']),
      'the library has Notes/shopping.txt and no todo.txt');
  story.todo = answer.item;
});

step('An app rewrites shopping.txt', async (story) => {
  const {world, report} = story;
  const text = 'buy rope\nbuy a lantern\nbuy bread for the crossing\n';
  const answer = await send(story, 'modifyItem', {
    item: story.todo,
    baseVersion: story.todo.itemVersion,
    changedFields: kFields.contents,
    contents: draft(story, 'shopping.txt', text),
    options: 0,
    request: kAnApp,
  });
  report.check(
      answer.item !== undefined && answer.error === undefined,
      'the extension answered with the item', describeError(answer.error));
  report.check(
      fs.readFileSync(path.join(world.library, 'Notes', 'shopping.txt'), 'utf8') === text,
      'the library\'s file has the new contents');
  report.check(
      answer.item.itemIdentifier === story.todo.itemIdentifier &&
          answer.item.documentSize === text.length &&
          answer.item.itemVersion.contentVersion !== story.todo.itemVersion.contentVersion,
      `same identifier, ${text.length} bytes, a new content version`);
  report.check(fs.readdirSync(world.staging).length === 0, 'no staged copy is left');
  story.todo = answer.item;
});

step('Finder deletes shopping.txt', async (story) => {
  const {world, report} = story;
  const answer = await send(
      story, 'deleteItem', {identifier: story.todo.itemIdentifier, options: 0, request: kFinder});
  report.check(answer.error === undefined, 'the deletion succeeded', describeError(answer.error));
  report.check(
      fs.readdirSync(path.join(world.library, 'Notes')).length === 0,
      'the library\'s Notes folder is empty');
});

step('Finder tries to delete Documents/Contract.pdf, which the library keeps', async (story) => {
  const {world, report} = story;
  const answer = await send(story, 'deleteItem', {
    identifier: story.ids.get('Documents/Contract.pdf'),
    options: 0,
    request: kFinder,
  });
  report.say(
      `the host app keeps ${kKeptPaths.join(', ')}; the extension answers: ` +
      describeError(answer.error));
  report.check(
      answer.error?.domain === kFileProviderErrors && answer.error.code === -1006,
      'the deletion was rejected (NSFileProviderErrorDomain -1006)');
  const kept = answer.error.userInfo?.NSFileProviderErrorItem;
  report.check(
      kept?.itemIdentifier === story.ids.get('Documents/Contract.pdf') &&
          kept.filename === 'Contract.pdf',
      'the error carries the kept item, Contract.pdf');
  report.check(
      fs.existsSync(path.join(world.library, 'Documents', 'Contract.pdf')),
      'the library still has it');
});

step(
    'The library changes behind the extension\'s back; the system asks what changed',
    async (story) => {
      const {world, report} = story;
      fs.writeFileSync(path.join(world.library, 'Documents', 'Minutes.txt'), 'met on the quay\n');
      fs.rmSync(path.join(world.library, 'Documents', 'Plans.txt'));
      fs.appendFileSync(path.join(world.library, 'Welcome.txt'), 'Enjoy.\n');
      report.say(
          'someone added Documents/Minutes.txt, removed Documents/Plans.txt and ' +
          'edited Welcome.txt in the library folder');
      const signal = domainctl(world, 'signal');
      report.say(`the host app tells the system: $ vessamoor-domainctl signal\n${signal.output}`);
      report.check(
          signal.status === 0 &&
              domainRecord(world, kDomain.identifier).signalCount?.[kWorkingSet] === 1,
          'the working set was signalled');

      const answer = await send(
          story, 'enumerateChanges', {enumerator: story.workingSet, anchor: story.anchor});
      const events = answer.events ?? [];
      const last = events.at(-1);
      report.check(
          last?.event === 'finishEnumeratingChangesUpToSyncAnchor' && !last.moreComing,
          'the changes ended at a new sync anchor',
          last?.error ? describeError(last.error) : JSON.stringify(answer));
      const deleted = events.filter((e) => e.event === 'didDeleteItemsWithIdentifiers')
                          .flatMap((e) => e.identifiers);
      const updated = events.filter((e) => e.event === 'didUpdateItems').flatMap((e) => e.items);
      const paths = pathsOf(updated);
      report.say(`deleted: ${deleted.join(', ')}`);
      report.items(updated, (item) => paths.get(item.itemIdentifier));
      report.check(
          sameMembers(deleted, [story.ids.get('Documents/Plans.txt')]),
          'Plans.txt is reported deleted, and nothing else');
      report.check(
          sameMembers([...paths.values()], libraryPaths(world)),
          'every item of the library now is reported, Minutes.txt and Notes among them');
      const welcome = updated.find((item) => item.filename === 'Welcome.txt');
      report.check(
          welcome.documentSize === fs.statSync(path.join(world.library, 'Welcome.txt')).size,
          'Welcome.txt comes with its new size');
      report.check(last.anchor !== story.anchor, 'the anchor moved on');
      const stale = story.anchor;
      story.anchor = last.anchor;

      const again = await send(
          story, 'enumerateChanges', {enumerator: story.workingSet, anchor: story.anchor});
      const end = again.events?.at(-1);
      report.check(
          end?.event === 'finishEnumeratingChangesUpToSyncAnchor' && end.anchor === story.anchor &&
              !again.events.some((e) => e.event === 'didDeleteItemsWithIdentifiers'),
          'asked again: nothing deleted, the same anchor');
      const old =
          await send(story, 'enumerateChanges', {enumerator: story.workingSet, anchor: stale});
      const refused = old.events?.at(-1);
      report.check(
          refused?.event === 'finishEnumeratingWithError' && refused.error?.code === -1002,
          'the old anchor has expired (-1002): the system would list afresh');
    });

step('The user pauses sync, then resumes it', async ({world, report}) => {
  for (const [command, paused] of [['pause', true], ['resume', false]]) {
    const run = domainctl(world, command);
    const status = domainctl(world, 'status');
    report.say(
        `$ vessamoor-domainctl ${command}\n${run.output}\n$ vessamoor-domainctl status\n` +
        status.output);
    report.check(
        run.status === 0 && JSON.parse(status.output).paused === paused,
        paused ? 'the domain is paused' : 'the domain runs again');
  }
});

step('The host app asks how much disk the domain takes', async (story) => {
  const {world, report} = story;
  const photos = story.ids.get('Photos');
  const run = domainctl(world, 'disk-usage', photos);
  report.say(`$ vessamoor-domainctl disk-usage ${photos}    (the Photos folder)\n${run.output}`);
  report.check(run.status === 0, 'disk-usage succeeded');
  const usage = JSON.parse(run.output);
  const size = fs.statSync(path.join(world.library, 'Photos', 'harbour.jpg')).size;
  report.check(
      usage.bytesByItemIdentifier[photos] > 0 &&
          usage.vessamoorBytes >= usage.bytesByItemIdentifier[photos],
      `the fetched harbour.jpg (${size} bytes) takes ` +
          `${usage.bytesByItemIdentifier[photos]} bytes of the domain's folder`);
  report.check(
      usage.volumeTotalBytes > 0 && usage.volumeAvailableBytes > 0,
      'the volume\'s capacities are known');
});

step('The system is done with the extension', async (story) => {
  const {report, extension} = story;
  const answer = await send(story, 'invalidate');
  report.check(answer.done === true, 'invalidate is done');
  const {code, signal} = await extension.endInput();
  report.say(`the system ended the extension's input; it exited with status ${code}`);
  report.check(code === 0 && signal === null, 'the extension exited with status 0');
  report.check(
      extension.surprises.length === 0, 'it wrote nothing but answers to calls',
      extension.surprises.join('; '));
});

step('The host app is done: the domain goes away', async ({world, report}) => {
  const run = domainctl(world, 'remove-domain');
  const status = domainctl(world, 'status');
  report.say(
      `$ vessamoor-domainctl remove-domain\n${run.output}\n` +
      `$ vessamoor-domainctl status\n${status.output}`);
  report.check(
      run.status === 0 && JSON.parse(status.output).registered === false,
      'the domain is no longer registered');
});

module.exports = {
  steps,
  processState
};
