'use strict';
// The JSON-RPC error codes the host app answers with: the protocol's own six, and the standard
// ones for requests that are not well formed.

const codes = Object.freeze({
  itemNotFound: -32001,
  nameCollision: -32002,
  notAuthenticated: -32003,
  permissionDenied: -32004,
  excludedFromSync: -32005,
  deletionRejected: -32006,
  parseError: -32700,
  invalidRequest: -32600,
  methodNotFound: -32601,
  invalidParams: -32602,
  internalError: -32603,
});

// A failure that travels to the extension as the reply's "error".
class Fault extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

module.exports = {
  Fault,
  codes
};
