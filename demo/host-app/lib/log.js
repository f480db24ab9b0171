'use strict';
// The host app's log: one line per entry, "<time> host-app[<pid>] <message>", appended to a file
// or written to standard error. Control characters are escaped, so one entry stays one line.
const fs = require('node:fs');

function escapeControls(text) {
  return text.replace(/[\u0000-\u001f\u007f]/g, (c) => {
    if (c === '\n') return '\\n';
    return `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`;
  });
}

// A function of one text that logs it to `file` (appending), or to standard error when no file
// is given.
function createLog(file) {
  return (message) => {
    const line =
        `${new Date().toISOString()} host-app[${process.pid}] ${escapeControls(message)}\n`;
    if (file) {
      fs.appendFileSync(file, line);
    } else {
      process.stderr.write(line);
    }
  };
}

module.exports = {createLog};
