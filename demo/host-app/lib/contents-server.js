'use strict';
// The HTTP server behind the download URLs: on 127.0.0.1 only, and only for URLs this host app
// handed out. Each URL carries a random token of 256 bits, is good for one download and for a
// few minutes, and names the item, not a path: the file is looked up when the download starts.
// Contents are streamed from the file, never held whole in memory.
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');

const kTokenLifetimeMs = 5 * 60 * 1000;
const kPathPrefix = '/contents/';

class ContentsServer {
  // `contentsPathOf(identifier)`: the file to send for an item (throws when there is none).
  // `log`: a function of one text.
  constructor(contentsPathOf, log) {
    this.contentsPathOf_ = contentsPathOf;
    this.log_ = log;
    this.offers_ = new Map();  // token -> {identifier, expires}
    this.server_ = http.createServer((request, response) => this.serve_(request, response));
  }

  // Resolves once the server listens on a port of its own on 127.0.0.1.
  start() {
    return new Promise((resolve, reject) => {
      this.server_.once('error', reject);
      this.server_.listen(0, '127.0.0.1', () => {
        this.server_.off('error', reject);
        resolve();
      });
    });
  }

  close() {
    this.server_.close();
    this.server_.closeAllConnections();
  }

  // A new download URL for the contents of an item.
  offer(identifier) {
    const now = Date.now();
    for (const [token, offer] of this.offers_) {
      if (offer.expires <= now) this.offers_.delete(token);
    }
    const token = crypto.randomBytes(32).toString('base64url');
    this.offers_.set(token, {identifier, expires: now + kTokenLifetimeMs});
    const {port} = this.server_.address();
    return `http://127.0.0.1:${port}${kPathPrefix}${token}`;
  }

  serve_(request, response) {
    response.setHeader('Cache-Control', 'no-store');
    if (request.method !== 'GET') {
      response.writeHead(405, {Allow: 'GET'}).end();
      return;
    }
    const token = request.url.startsWith(kPathPrefix) ? request.url.slice(kPathPrefix.length) : '';
    const offer = this.offers_.get(token);
    this.offers_.delete(token);
    if (offer === undefined || offer.expires <= Date.now()) {
      this.log_('refused a download with an unknown or spent URL');
      response.writeHead(404).end();
      return;
    }
    let descriptor;
    let size;
    try {
      descriptor = fs.openSync(this.contentsPathOf_(offer.identifier), 'r');
      const stat = fs.fstatSync(descriptor);
      if (!stat.isFile()) throw new Error('not a file');
      size = stat.size;
    } catch (error) {
      if (descriptor !== undefined) fs.closeSync(descriptor);
      this.log_(`the contents of ${offer.identifier} are gone: ${error.message}`);
      response.writeHead(404).end();
      return;
    }
    // The length of the file as opened: a file replaced meanwhile is sent as it was.
    response.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': String(size),
    });
    if (size === 0) {
      fs.closeSync(descriptor);
      response.end();
      return;
    }
    const stream = fs.createReadStream(null, {fd: descriptor, start: 0, end: size - 1});
    stream.on('error', (error) => {
      this.log_(`sending the contents of ${offer.identifier} failed: ${error.message}`);
      response.destroy();
    });
    response.on('close', () => stream.destroy());
    stream.pipe(response);
    this.log_(`sending ${size} bytes of ${offer.identifier}`);
  }
}

module.exports = {ContentsServer};
