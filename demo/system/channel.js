'use strict';
// The system's end of the system channel: starts the extension's program and talks to it over
// its standard input and output, one compact JSON object per line each way.
//
// Every call gets a new id. An ordinary call resolves with its one answer line; an enumeration
// (enumerateItems, enumerateChanges) with all its events, once the event that ends it has come.
// Anything the extension writes that is not an answer to a call in flight is a surprise: it is
// kept, and `surprises` lists them.
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const readline = require('node:readline');

const kEndingEvents = new Set([
  'finishEnumeratingUpToPage', 'finishEnumeratingChangesUpToSyncAnchor',
  'finishEnumeratingWithError'
]);
const kEnumerations = new Set(['enumerateItems', 'enumerateChanges']);

class ChannelError extends Error {}

class ExtensionProgram {
  // Starts `program` with `env`; its standard error (its log) is appended to `logFile`.
  constructor(program, {env, logFile, timeoutMs = 60000}) {
    this.timeoutMs_ = timeoutMs;
    this.nextId_ = 0;
    this.inFlight_ = new Map();  // id -> {call, events, resolve, reject, timer}
    this.surprises = [];
    const log = fs.openSync(logFile, 'a');
    this.child_ = spawn(program, [], {env, stdio: ['pipe', 'pipe', log]});
    fs.closeSync(log);
    this.pid = this.child_.pid;
    this.exited = new Promise((resolve) => {
      this.child_.once('exit', (code, signal) => {
        for (const [, waiting] of this.inFlight_) {
          clearTimeout(waiting.timer);
          waiting.reject(new ChannelError(
              `the extension ended (status ${code}, signal ${signal}) before answering ` +
              `${waiting.call.call}`));
        }
        this.inFlight_.clear();
        resolve({code, signal});
      });
    });
    this.spawned = new Promise((resolve, reject) => {
      this.child_.once('spawn', resolve);
      this.child_.once('error', reject);
    });
    this.child_.stdin.on('error', () => {});  // a program that ended is seen at its exit
    readline.createInterface({input: this.child_.stdout}).on('line', (line) => this.read_(line));
  }

  // Sends one call: {"id", "call": word, ...members}. Resolves with the answer object, or with
  // {events: [...]} for an enumeration; rejects when no answer comes in time.
  call(word, members = {}) {
    const id = ++this.nextId_;
    const call = {id, call: word, ...members};
    const line = JSON.stringify(call);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.inFlight_.delete(id);
        reject(new ChannelError(`no answer to ${line} within ${this.timeoutMs_} ms`));
      }, this.timeoutMs_);
      this.inFlight_.set(id, {call, events: [], resolve, reject, timer});
      this.child_.stdin.write(line + '\n');
    });
  }

  // Writes a line that is no call the extension understands; resolves with the answer that
  // refuses it, which carries no id ("id" null). One such line in flight at a time.
  sendNonCall(line) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.inFlight_.delete(null);
        reject(new ChannelError(`no answer to ${line} within ${this.timeoutMs_} ms`));
      }, this.timeoutMs_);
      this.inFlight_.set(null, {call: {call: line}, events: [], resolve, reject, timer});
      this.child_.stdin.write(line + '\n');
    });
  }

  // The id the next call will carry (to name it in a `progress` call sent right after it).
  get nextId() { return this.nextId_ + 1; }

  // Ends the input; resolves with the program's exit {code, signal}.
  endInput() {
    this.child_.stdin.end();
    return this.exited;
  }

  kill() {
    if (this.child_.exitCode === null && this.child_.signalCode === null) {
      this.child_.kill('SIGKILL');
    }
  }

  read_(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.surprises.push(`a line that is not JSON: ${line}`);
      return;
    }
    const waiting = message === null || typeof message !== 'object' ?
        undefined :
        this.inFlight_.get(message.id);
    if (waiting === undefined) {
      this.surprises.push(`a line for no call in flight: ${line}`);
      return;
    }
    if (kEnumerations.has(waiting.call.call)) {
      if (typeof message.event !== 'string') {
        this.finish_(message.id, waiting, message);  // refused: an answer, not an event
        return;
      }
      waiting.events.push(message);
      if (kEndingEvents.has(message.event))
        this.finish_(message.id, waiting, {events: waiting.events});
      return;
    }
    this.finish_(message.id, waiting, message);
  }

  finish_(id, waiting, answer) {
    clearTimeout(waiting.timer);
    this.inFlight_.delete(id);
    waiting.resolve(answer);
  }
}

module.exports = {
  ExtensionProgram,
  ChannelError
};
