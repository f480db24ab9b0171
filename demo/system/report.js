'use strict';
// How the story prints: numbered steps, what goes over the channel (shortened), what the
// people involved would see, and a check mark for every check. A failed check ends the story.

class StoryFailure extends Error {}

const kWidth = 110;

function shorten(text, width = kWidth) {
  return text.length <= width ? text : `${text.slice(0, width - 1)}…`;
}

class Report {
  constructor(write = (line) => process.stdout.write(line + '\n')) {
    this.write_ = write;
    this.step_ = 0;
    this.checks_ = 0;
  }

  get steps() { return this.step_; }

  get checks() { return this.checks_; }

  step(title) {
    this.write_('');
    this.write_(`== ${++this.step_}. ${title}`);
  }

  say(text) {
    for (const line of String(text).split('\n')) this.write_(`   ${line}`);
  }

  // A line the system sent and the extension's answer, shortened to one line each.
  sent(message) { this.write_(shorten(`   system    → ${JSON.stringify(message)}`)); }

  answered(message) { this.write_(shorten(`   extension ← ${JSON.stringify(message)}`)); }

  // A check: fails the story with `what` when `condition` is false.
  check(condition, what, detail = '') {
    if (!condition) throw new StoryFailure(detail ? `${what} (${detail})` : what);
    ++this.checks_;
    this.write_(`   ✓ ${what}`);
  }

  // A short listing of items in the channel's form.
  items(items, nameOf = (item) => item.filename) {
    const rows = items.map((item) => {
      const folder = item.contentType === 'inode/directory';
      const name = nameOf(item) + (folder ? '/' : '');
      const what = folder ? 'folder' : `${item.documentSize} bytes`;
      return `${name.padEnd(28)} ${what.padEnd(15)} ${item.itemIdentifier}`;
    });
    this.say(rows.length > 0 ? rows.join('\n') : '(no items)');
  }
}

module.exports = {
  Report,
  StoryFailure
};
