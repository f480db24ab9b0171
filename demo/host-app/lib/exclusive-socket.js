'use strict';
// One host app per socket: listen at a socket path unless another process already answers there.
//
// The server first listens at a private name beside the socket path and then links that name to
// the socket path; a link never replaces an existing file, so two instances starting at the same
// moment cannot both take the path. A socket file that nobody answers at (left by a host app
// that ended without clean-up) is removed and taken over.
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

// Whether some process accepts connections at `socketPath`: 'answers', 'stale' (a socket file
// nobody listens at) or 'absent'.
function probe(socketPath) {
  return new Promise((resolve) => {
    const connection = net.connect(socketPath);
    connection.once('connect', () => {
      connection.destroy();
      resolve('answers');
    });
    connection.once('error', (error) => {
      if (error.code === 'ENOENT')
        resolve('absent');
      else if (error.code === 'ECONNREFUSED')
        resolve('stale');
      else
        resolve('answers');  // busy, say: someone is there
    });
  });
}

function listenAt(server, socketPath) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

// Makes `server` (a net.Server, not yet listening) listen at `socketPath`. Resolves to true when
// it listens there, to false when another process answers at that path (the server is closed).
async function listenExclusively(server, socketPath) {
  if ((await probe(socketPath)) === 'answers') return false;
  // Short, so that the private name fits wherever the socket path fits.
  const privatePath = path.join(path.dirname(socketPath), `.bs.${process.pid}`);
  fs.rmSync(privatePath, {force: true});
  await listenAt(server, privatePath);
  try {
    for (let attempt = 0; attempt < 3; ++attempt) {
      try {
        fs.linkSync(privatePath, socketPath);
        return true;
      } catch (error) {
        if (error.code !== 'EEXIST') throw error;
      }
      const found = await probe(socketPath);
      if (found === 'answers') {
        server.close();
        return false;
      }
      if (found === 'stale') fs.rmSync(socketPath, {force: true});
    }
    throw new Error(`could not take ${socketPath}`);
  } finally {
    fs.rmSync(privatePath, {force: true});
  }
}

// Removes the socket file at `socketPath` if it is still the one this process linked there.
function removeOwnSocket(socketPath, ownInode) {
  try {
    if (fs.lstatSync(socketPath).ino === ownInode) fs.rmSync(socketPath);
  } catch {
    // gone already
  }
}

module.exports = {
  listenExclusively,
  probe,
  removeOwnSocket
};
