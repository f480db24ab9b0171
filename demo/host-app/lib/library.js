'use strict';
// The library: one local folder, served item by item as the extension asks for it.
//
// Every operation works synchronously on the folder and either returns its result record or
// throws a Fault, so that requests are handled one at a time, in order. What is served: folders
// and regular files whose names do not begin with a full stop; symbolic links and other kinds of
// entries are left out, so that nothing outside the folder is ever reached through it.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const {Fault, codes} = require('./faults');
const {kRootIdentifier, parentOf} = require('./item-ids');

function joinRelative(folder, name) { return folder === '' ? name : `${folder}/${name}`; }

function isServed(name) { return !name.startsWith('.'); }

// A name the library can hold: one path component, and not hidden.
function checkFilename(filename) {
  if (typeof filename !== 'string' || filename === '' || filename === '.' || filename === '..' ||
      filename.includes('/') || filename.includes('\0') || Buffer.byteLength(filename) > 255) {
    throw new Fault(codes.invalidParams, `${JSON.stringify(filename)} is not a file name`);
  }
  if (!isServed(filename)) {
    throw new Fault(codes.excludedFromSync, `${JSON.stringify(filename)} is a hidden name`);
  }
}

class Library {
  // `root`: the folder served. `ids`: an ItemIds. `stagingFolder`: the only folder from which
  // staged contents are read. `keep`: library-relative paths that may not be deleted.
  constructor({root, ids, stagingFolder, keep = []}) {
    this.root_ = fs.realpathSync(root);
    this.ids_ = ids;
    this.stagingFolder_ = stagingFolder;
    this.keep_ = new Set(keep);
  }

  get root() { return this.root_; }

  // The item for an identifier: {relativePath, absolutePath, stat}; a Fault when there is none.
  resolve(identifier) {
    if (typeof identifier !== 'string') {
      throw new Fault(codes.invalidParams, 'the identifier must be a string');
    }
    const relativePath = this.ids_.pathForId(identifier);
    if (relativePath === undefined) {
      throw new Fault(codes.itemNotFound, `no item ${identifier}`);
    }
    const absolutePath = this.absolute_(relativePath);
    const stat = lstatOrNull(absolutePath);
    if (stat === null || !(stat.isFile() || stat.isDirectory())) {
      this.ids_.forget(relativePath);
      throw new Fault(codes.itemNotFound, `no item ${identifier}`);
    }
    return {relativePath, absolutePath, stat};
  }

  // The RemoteItem record of the item at `relativePath` with `stat`.
  describe(relativePath, stat) {
    const isFolder = stat.isDirectory();
    const isRoot = relativePath === '';
    return {
      identifier: this.ids_.idForPath(relativePath),
      parentIdentifier: isRoot ? kRootIdentifier : this.ids_.idForPath(parentOf(relativePath)),
      filename: isRoot ? path.basename(this.root_) : path.posix.basename(relativePath),
      isFolder,
      size: isFolder ? 0 : Number(stat.size),
      contentVersion: isFolder ? 'folder' : `${stat.size}-${stat.mtimeNs}`,
      modifiedAt: new Date(Number(stat.mtimeNs / 1000000n)).toISOString(),
      permissions: {
        canAddChildren: isFolder,
        canRename: !isRoot,
        canMove: !isRoot,
        canDelete: !isRoot && !this.holdsKeptItem_(relativePath),
        canWriteContents: !isFolder,
      },
    };
  }

  getItem(identifier) {
    const {relativePath, stat} = this.resolve(identifier);
    return this.describe(relativePath, stat);
  }

  // The items of one folder, by name.
  list(parentIdentifier) {
    const folder = this.resolveFolder_(parentIdentifier ?? kRootIdentifier);
    const items = this.children_(folder);
    this.ids_.forgetMissingChildren(folder, new Set(items.map(([p]) => p)));
    return items.map(([p, stat]) => this.describe(p, stat));
  }

  // Every item of the library, folders before what they hold.
  workingSet() {
    const found = [];
    const walk = (folder) => {
      for (const [p, stat] of this.children_(folder)) {
        found.push([p, stat]);
        if (stat.isDirectory()) walk(p);
      }
    };
    walk('');
    this.ids_.forgetAllMissing(new Set(found.map(([p]) => p)));
    return found.map(([p, stat]) => this.describe(p, stat));
  }

  // The path of a file's contents, for a download.
  contentsPath(identifier) {
    const {absolutePath, stat} = this.resolve(identifier);
    if (!stat.isFile()) throw new Fault(codes.invalidParams, `${identifier} is not a file`);
    return absolutePath;
  }

  // A new folder, or a new file with the staged contents (or empty).
  create({parentIdentifier, filename, isFolder, contentsPath}) {
    const folder = this.resolveFolder_(parentIdentifier);
    checkFilename(filename);
    if (typeof isFolder !== 'boolean') {
      throw new Fault(codes.invalidParams, 'isFolder must be true or false');
    }
    const staged = this.stagedFile_(contentsPath);
    try {
      const relativePath = joinRelative(folder, filename);
      const absolutePath = this.absolute_(relativePath);
      if (isFolder) {
        fsCall(() => fs.mkdirSync(absolutePath), relativePath);
      } else if (staged === null) {
        fsCall(() => fs.closeSync(fs.openSync(absolutePath, 'wx')), relativePath);
      } else {
        const temporary = this.copyBeside_(staged, absolutePath);
        try {
          // A link never replaces: an existing name fails, atomically.
          fsCall(() => fs.linkSync(temporary, absolutePath), relativePath);
        } finally {
          fs.rmSync(temporary, {force: true});
        }
      }
      return this.describe(relativePath, lstatOrNull(absolutePath));
    } finally {
      if (staged !== null) fs.rmSync(staged, {force: true});
    }
  }

  // New contents, a new name, a new parent: any of them. The item keeps its identifier.
  modify({identifier, filename, parentIdentifier, contentsPath}) {
    const item = this.resolve(identifier);
    const staged = this.stagedFile_(contentsPath);
    try {
      if (item.relativePath === '') {
        throw new Fault(codes.permissionDenied, 'the library itself cannot change');
      }
      let folder = parentOf(item.relativePath);
      if (parentIdentifier !== undefined) folder = this.resolveFolder_(parentIdentifier);
      if (filename !== undefined) checkFilename(filename);
      const name = filename ?? path.posix.basename(item.relativePath);
      const target = joinRelative(folder, name);
      if (folder === item.relativePath || folder.startsWith(item.relativePath + '/')) {
        throw new Fault(codes.permissionDenied, 'a folder cannot move into itself');
      }
      if (target !== item.relativePath && lstatOrNull(this.absolute_(target)) !== null) {
        throw new Fault(codes.nameCollision, `${target} exists`);
      }
      if (staged !== null) {
        if (!item.stat.isFile()) {
          throw new Fault(codes.invalidParams, 'only a file has contents');
        }
        const temporary = this.copyBeside_(staged, item.absolutePath);
        try {
          fsCall(() => fs.renameSync(temporary, item.absolutePath), item.relativePath);
        } finally {
          fs.rmSync(temporary, {force: true});
        }
      }
      if (target !== item.relativePath) {
        fsCall(() => fs.renameSync(item.absolutePath, this.absolute_(target)), target);
        this.ids_.move(item.relativePath, target);
      }
      return this.describe(target, lstatOrNull(this.absolute_(target)));
    } finally {
      if (staged !== null) fs.rmSync(staged, {force: true});
    }
  }

  // Deletes an item; a folder with anything in it only when `recursive`. Refused (kept) for
  // the paths to keep, for folders that hold one, and for a non-empty folder without recursive.
  remove({identifier, recursive}) {
    if (typeof recursive !== 'boolean') {
      throw new Fault(codes.invalidParams, 'recursive must be true or false');
    }
    const {relativePath, absolutePath, stat} = this.resolve(identifier);
    if (relativePath === '') {
      throw new Fault(codes.permissionDenied, 'the library itself cannot be deleted');
    }
    if (this.holdsKeptItem_(relativePath)) {
      throw new Fault(codes.deletionRejected, `${relativePath} is kept`);
    }
    if (stat.isDirectory() && !recursive && fs.readdirSync(absolutePath).length > 0) {
      throw new Fault(codes.deletionRejected, `${relativePath} is not empty`);
    }
    fsCall(() => fs.rmSync(absolutePath, {recursive: true}), relativePath);
    this.ids_.forget(relativePath);
    return {identifier};
  }

  absolute_(relativePath) {
    return relativePath === '' ? this.root_ : path.join(this.root_, relativePath);
  }

  resolveFolder_(identifier) {
    const {relativePath, stat} = this.resolve(identifier);
    if (!stat.isDirectory()) throw new Fault(codes.invalidParams, `${identifier} is not a folder`);
    return relativePath;
  }

  // [relativePath, stat] of the served entries of a folder, by name.
  children_(folder) {
    const names = fs.readdirSync(this.absolute_(folder)).filter(isServed).sort();
    const entries = [];
    for (const name of names) {
      const relativePath = joinRelative(folder, name);
      const stat = lstatOrNull(this.absolute_(relativePath));
      if (stat !== null && (stat.isFile() || stat.isDirectory()))
        entries.push([relativePath, stat]);
    }
    return entries;
  }

  holdsKeptItem_(relativePath) {
    for (const kept of this.keep_) {
      if (kept === relativePath || kept.startsWith(relativePath + '/')) return true;
    }
    return false;
  }

  // The staged copy named by a request: a regular file directly in the staging folder, or a
  // Fault. Nothing else is ever read on a request's word. null when no contents were sent.
  stagedFile_(contentsPath) {
    if (contentsPath === undefined) return null;
    if (typeof contentsPath !== 'string' || !path.isAbsolute(contentsPath) ||
        path.dirname(path.resolve(contentsPath)) !== this.stagingFolder_ ||
        !isServed(path.basename(contentsPath))) {
      throw new Fault(
          codes.permissionDenied, `${JSON.stringify(contentsPath)} is not a staged upload`);
    }
    const stat = lstatOrNull(contentsPath);
    if (stat === null || !stat.isFile()) {
      throw new Fault(codes.invalidParams, `${JSON.stringify(contentsPath)} is not a file`);
    }
    return path.resolve(contentsPath);
  }

  // Copies `source` to a new hidden file in the folder of `destination` (so that a rename can
  // put it in place atomically) and returns its path.
  copyBeside_(source, destination) {
    const temporary =
        path.join(path.dirname(destination), `.upload-${crypto.randomBytes(6).toString('hex')}`);
    fs.copyFileSync(source, temporary, fs.constants.COPYFILE_EXCL);
    return temporary;
  }
}

function lstatOrNull(absolutePath) {
  try {
    return fs.lstatSync(absolutePath, {bigint: true});
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return null;
    throw error;
  }
}

// Runs a file-system change; the failures a request can cause become its Faults.
function fsCall(change, relativePath) {
  try {
    change();
  } catch (error) {
    if (error.code === 'EEXIST' || error.code === 'ENOTEMPTY') {
      throw new Fault(codes.nameCollision, `${relativePath} exists`);
    }
    if (error.code === 'ENOENT') throw new Fault(codes.itemNotFound, `${relativePath} is gone`);
    if (error.code === 'EACCES' || error.code === 'EPERM') {
      throw new Fault(codes.permissionDenied, `${relativePath}: ${error.code}`);
    }
    throw error;
  }
}

module.exports = {Library};
