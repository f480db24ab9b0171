'use strict';
// The extension's socket: JSON-RPC 2.0, one compact JSON text per line each way.
//
// Requests are handled one at a time in the order they arrive on a connection; every request
// with a string "id" gets exactly one reply line carrying it. A line longer than kMaxLineBytes
// ends the connection: the host app buffers no more than that for a peer.
const net = require('node:net');

const {Fault, codes} = require('./faults');

const kMaxLineBytes = 1024 * 1024;

// `methods`: method name -> function(params) returning the result record or throwing a Fault.
// `log`: a function of one text. `afterEach`: runs after every request, whatever its outcome.
// Returns a net.Server, not yet listening.
function createRpcServer(methods, log, afterEach = () => {}) {
  return net.createServer((socket) => {
    log('a connection opened');
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      let newline;
      while ((newline = pending.indexOf(0x0a)) >= 0) {
        const line = pending.subarray(0, newline).toString('utf8');
        pending = pending.subarray(newline + 1);
        let reply;
        try {
          reply = answer(line, methods, log);
        } finally {
          afterEach();
        }
        if (reply !== null) socket.write(JSON.stringify(reply) + '\n');
      }
      if (pending.length > kMaxLineBytes) {
        log(`a request line exceeds ${kMaxLineBytes} bytes; closing the connection`);
        socket.destroy();
      }
    });
    socket.on('error', (error) => log(`connection error: ${error.message}`));
    socket.on('close', () => log('a connection closed'));
  });
}

// The reply object for one request line; null for a notification (no "id"), which gets none.
function answer(line, methods, log) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    log('a request line is not JSON');
    return failure(null, codes.parseError, 'not JSON');
  }
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    return failure(null, codes.invalidRequest, 'a request is a JSON object');
  }
  const id = request.id;
  if (id === undefined) return null;
  if (typeof id !== 'string' || typeof request.method !== 'string') {
    return failure(null, codes.invalidRequest, 'a request has a string "id" and "method"');
  }
  const method = Object.hasOwn(methods, request.method) ? methods[request.method] : undefined;
  if (method === undefined) {
    log(`<-- ${JSON.stringify(request.method)}: no such method`);
    return failure(id, codes.methodNotFound, `no method ${request.method}`);
  }
  const params = request.params ?? {};
  if (typeof params !== 'object' || Array.isArray(params)) {
    return failure(id, codes.invalidParams, '"params" is an object');
  }
  // A member that is null counts as absent.
  const given = Object.fromEntries(Object.entries(params).filter(([, v]) => v !== null));
  try {
    const {result, summary} = method(given);
    log(`<-- ${request.method} ${summary}`);
    return {jsonrpc: '2.0', id, result};
  } catch (error) {
    if (error instanceof Fault) {
      log(`<-- ${request.method} ${JSON.stringify(given)}: fault ${error.code}, ${error.message}`);
      return failure(id, error.code, error.message);
    }
    log(`<-- ${request.method} ${JSON.stringify(given)}: failed: ${error.stack}`);
    return failure(id, codes.internalError, error.message);
  }
}

function failure(id, code, message) { return {jsonrpc: '2.0', id, error: {code, message}}; }

module.exports = {createRpcServer};
