'use strict';
// The domain as the system keeps it: the domain control tool run as the host app runs it, and
// the system's own record of where an item it has downloaded lies in the domain's folder.
const {spawnSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// Runs vessamoor-domainctl with `args`; {status, output}: its exit status and its one line
// (standard output on success, standard error on failure).
function domainctl(world, ...args) {
  const run = spawnSync(world.domainctl, args, {env: world.env, encoding: 'utf8'});
  if (run.error) throw run.error;
  return {status: run.status, output: (run.stdout + run.stderr).trim()};
}

function registry(world) {
  return JSON.parse(fs.readFileSync(path.join(world.state, 'domains.json'), 'utf8'));
}

// The registered domain's record (domains.json), or undefined.
function domainRecord(world, identifier) {
  return registry(world).domains.find((domain) => domain.identifier === identifier);
}

// What the system does with a downloaded file: it puts it at its place (`relativePath`) in the
// domain's folder and records the locations of the items on the way (`locations`: item
// identifier -> domain-relative path), so that they have a location on disk. The registry is
// replaced atomically; the story runs no tool meanwhile, so no lock is needed.
function placeInDomainFolder(world, domainIdentifier, relativePath, file, locations) {
  const state = registry(world);
  const domain = state.domains.find((d) => d.identifier === domainIdentifier);
  const destination = path.join(domain.rootPath, relativePath);
  fs.mkdirSync(path.dirname(destination), {recursive: true});
  fs.renameSync(file, destination);
  domain.items = {...domain.items, ...locations};
  const temporary = path.join(world.state, 'domains.json.story');
  fs.writeFileSync(temporary, JSON.stringify(state));
  fs.renameSync(temporary, path.join(world.state, 'domains.json'));
  return destination;
}

module.exports = {
  domainctl,
  domainRecord,
  placeInDomainFolder
};
