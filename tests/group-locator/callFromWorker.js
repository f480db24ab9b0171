'use strict';
// Run as a worker thread: loads the module in the worker's own environment, says so, then calls it
// many times and posts the distinct results.
const {parentPort} = require('node:worker_threads');
const {containerPathForAppGroup} = require(process.env.GROUP_LOCATOR_MODULE);

parentPort.postMessage('ready');
const results = new Set();
for (let i = 0; i < 20000; i++) results.add(containerPathForAppGroup(i % 2 ? 'w' : '..'));
parentPort.postMessage([...results]);
