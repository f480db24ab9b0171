'use strict';
// The JSON-RPC methods the extension calls, over the library and the contents server. Each takes
// the request's params (null members dropped) and returns {result, summary}: the result record
// and a short text for the log.
const {Fault, codes} = require('./faults');

function optionalString(params, name) {
  const value = params[name];
  if (value !== undefined && typeof value !== 'string') {
    throw new Fault(codes.invalidParams, `"${name}" must be a string`);
  }
  return value;
}

function requiredString(params, name) {
  const value = optionalString(params, name);
  if (value === undefined) throw new Fault(codes.invalidParams, `"${name}" is required`);
  return value;
}

function createMethods(library, contents) {
  return {
    listItems(params) {
      if (params.workingSet !== undefined && typeof params.workingSet !== 'boolean') {
        throw new Fault(codes.invalidParams, '"workingSet" must be true or false');
      }
      if (params.workingSet === true) {
        const items = library.workingSet();
        return {result: {items}, summary: `working set: ${items.length} items`};
      }
      const parent = optionalString(params, 'parentIdentifier');
      const items = library.list(parent ?? 'root');
      return {result: {items}, summary: `${parent ?? 'root'}: ${items.length} items`};
    },

    getItem(params) {
      const item = library.getItem(requiredString(params, 'identifier'));
      return {result: item, summary: `${item.identifier}: ${JSON.stringify(item.filename)}`};
    },

    fetchContents(params) {
      const identifier = requiredString(params, 'identifier');
      library.contentsPath(identifier);  // only files have contents
      const item = library.getItem(identifier);
      return {
        result: {item, downloadUrl: contents.offer(identifier)},
        summary: `${identifier}: a download URL for ${item.size} bytes`,
      };
    },

    createItem(params) {
      const item = library.create({
        parentIdentifier: requiredString(params, 'parentIdentifier'),
        filename: requiredString(params, 'filename'),
        isFolder: params.isFolder,
        contentsPath: optionalString(params, 'contentsPath'),
      });
      return {
        result: item,
        summary: `${item.identifier}: ${item.isFolder ? 'folder' : 'file'} ` +
            `${JSON.stringify(item.filename)} created`,
      };
    },

    modifyItem(params) {
      const item = library.modify({
        identifier: requiredString(params, 'identifier'),
        filename: optionalString(params, 'filename'),
        parentIdentifier: optionalString(params, 'parentIdentifier'),
        contentsPath: optionalString(params, 'contentsPath'),
      });
      return {
        result: item,
        summary: `${item.identifier}: now ${JSON.stringify(item.filename)}, ${item.size} bytes`,
      };
    },

    deleteItem(params) {
      const identifier = requiredString(params, 'identifier');
      const result = library.remove({identifier, recursive: params.recursive});
      return {result, summary: `${identifier}: deleted`};
    },
  };
}

module.exports = {createMethods};
