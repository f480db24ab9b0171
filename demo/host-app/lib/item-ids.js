'use strict';
// Stable item identifiers: a persistent map from identifier to the item's path in the library.
//
// An identifier is made once, the first time a path is seen, and follows the item through every
// rename and move made through the host app; it is never derived from the path, so a renamed
// item keeps it. A change made behind the host app's back (a file renamed in the folder by hand)
// reads as the old path gone and a new one come: the new path gets a new identifier, and the old
// one is retired as soon as a listing or a look-up finds its path gone. Inode numbers are not
// used: the file system reuses them, and a retired identifier must never come back for another
// item.
//
// Paths are library-relative, with "/" between components; "" is the library itself (the root,
// "root" on the wire, never stored). The map lives in one JSON file; `save` writes the changes
// made since the last save, atomically (a temporary file renamed over it).
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const kRootIdentifier = 'root';

// The library-relative path of the folder that holds `relativePath` ("" for the top level).
function parentOf(relativePath) {
  const slash = relativePath.lastIndexOf('/');
  return slash < 0 ? '' : relativePath.slice(0, slash);
}

class ItemIds {
  // `stateFile`: where the map lives; read now when it exists (an unreadable file is set aside
  // and the map starts empty). `log`: a function of one text.
  constructor(stateFile, log) {
    this.stateFile_ = stateFile;
    this.log_ = log;
    this.pathById_ = new Map();
    this.idByPath_ = new Map();
    this.changed_ = false;
    this.load_();
  }

  // The identifier of the item at `relativePath`, made when it has none yet.
  idForPath(relativePath) {
    if (relativePath === '') return kRootIdentifier;
    let id = this.idByPath_.get(relativePath);
    if (id === undefined) {
      do {
        id = crypto.randomBytes(8).toString('hex');
      } while (this.pathById_.has(id) || id === kRootIdentifier);
      this.set_(id, relativePath);
    }
    return id;
  }

  // The path that `id` stands for, or undefined for an identifier this map never made.
  pathForId(id) {
    if (id === kRootIdentifier) return '';
    return this.pathById_.get(id);
  }

  // The item at `from` (and everything below it) now lives at `to`: identifiers move along.
  move(from, to) {
    const moved = [];
    for (const [id, p] of this.pathById_) {
      if (p === from || p.startsWith(from + '/')) moved.push([id, to + p.slice(from.length)]);
    }
    for (const [id] of moved) this.idByPath_.delete(this.pathById_.get(id));
    for (const [id, p] of moved) this.set_(id, p);
  }

  // The item at `relativePath` and everything below it are gone: their identifiers are retired.
  forget(relativePath) {
    for (const [id, p] of this.pathById_) {
      if (p === relativePath || p.startsWith(relativePath + '/')) {
        this.pathById_.delete(id);
        this.idByPath_.delete(p);
        this.changed_ = true;
      }
    }
  }

  // A listing of `folder` found exactly `present` (paths) in it: identifiers of its other
  // children are retired.
  forgetMissingChildren(folder, present) {
    const gone = [];
    for (const p of this.idByPath_.keys()) {
      if (parentOf(p) === folder && !present.has(p)) gone.push(p);
    }
    for (const p of gone) this.forget(p);
  }

  // A walk of the whole library found exactly `present`: every other identifier is retired.
  forgetAllMissing(present) {
    const gone = [...this.idByPath_.keys()].filter((p) => !present.has(p));
    for (const p of gone) this.forget(p);
  }

  // Writes the map when it changed since the last save.
  save() {
    if (!this.changed_) return;
    const items = Object.fromEntries(this.pathById_);
    const temporary = `${this.stateFile_}.${process.pid}.tmp`;
    fs.mkdirSync(path.dirname(this.stateFile_), {recursive: true, mode: 0o700});
    fs.writeFileSync(temporary, JSON.stringify({items}) + '\n', {mode: 0o600});
    fs.renameSync(temporary, this.stateFile_);
    this.changed_ = false;
  }

  set_(id, relativePath) {
    this.pathById_.set(id, relativePath);
    this.idByPath_.set(relativePath, id);
    this.changed_ = true;
  }

  load_() {
    let text;
    try {
      text = fs.readFileSync(this.stateFile_, 'utf8');
    } catch (error) {
      if (error.code === 'ENOENT') return;
      throw error;
    }
    try {
      const state = JSON.parse(text);
      for (const [id, p] of Object.entries(state.items)) {
        if (typeof p !== 'string' || p === '' || id === kRootIdentifier || this.idByPath_.has(p)) {
          throw new Error(`a bad entry for ${id}`);
        }
        this.set_(id, p);
      }
    } catch (error) {
      const aside = `${this.stateFile_}.unreadable`;
      this.log_(
          `the identifier map ${this.stateFile_} is unreadable (${error.message}); ` +
          `set aside as ${aside}, starting afresh`);
      fs.renameSync(this.stateFile_, aside);
      this.pathById_.clear();
      this.idByPath_.clear();
    }
    this.changed_ = false;
  }
}

module.exports = {
  ItemIds,
  kRootIdentifier,
  parentOf
};
