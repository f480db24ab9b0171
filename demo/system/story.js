'use strict';
// The whole system at work, told as a story: a stand-in of the system starts the File Provider
// extension from its bundle and drives it over the system channel, the extension starts the
// demonstration's host app on demand and asks it about a library folder, and the host app manages
// the domain with the domain control tool and finds the app group container with the
// group-locator addon. Every answer is checked; the exit status is 0 only when every step came
// out as it should.
//
//   node demo/system/story.js --build <build folder> [--keep]
//
// Everything happens in a new temporary folder, removed at the end (kept with --keep).
const fs = require('node:fs');
const path = require('node:path');

const {Report, StoryFailure} = require('./report');
const {steps, processState} = require('./steps');
const {makeWorld, seedLibrary} = require('./world');

const kStopWaitMs = 10000;
const kLogTailLines = 40;

function parseArguments(argv) {
  const options = {build: undefined, keep: false};
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--build')
      options.build = argv[++i];
    else if (argv[i] === '--keep')
      options.keep = true;
    else
      throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!options.build) throw new Error('usage: story.js --build <build folder> [--keep]');
  options.build = path.resolve(options.build);
  return options;
}

function tail(file) {
  try {
    return fs.readFileSync(file, 'utf8').trimEnd().split('\n').slice(-kLogTailLines).join('\n');
  } catch {
    return '(no log)';
  }
}

// The host app's log lines, each with its time of day alone.
function hostLogLines(file) {
  return fs.readFileSync(file, 'utf8')
      .trimEnd()
      .split('\n')
      .map((line) => line.replace(/^\d{4}-\d\d-\d\dT([\d:.]+)Z /, '$1 '));
}

function isRunning(pid) {
  const process = processState(pid);
  return process !== null && process.state !== 'Z';
}

// Ends the host app the extension started: it is no child of ours, so it is asked by its pid
// and watched until it is gone.
async function stopHostApp(pid) {
  if (!isRunning(pid)) return;
  process.kill(pid, 'SIGTERM');
  const deadline = Date.now() + kStopWaitMs;
  while (isRunning(pid) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  if (isRunning(pid)) process.kill(pid, 'SIGKILL');
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const world = makeWorld(options.build);
  const report = new Report();
  const story = {world, report};
  let failed = false;
  report.say(`The whole system on a scratch library, in ${world.root}`);
  try {
    seedLibrary(world);
    for (const [title, run] of steps) {
      report.step(title);
      await run(story);
    }
    report.say('');
    report.say('What the host app logged meanwhile (its requests and what it answered):');
    report.say(hostLogLines(world.hostLog).join('\n'));
    report.say('');
    report.say(`The story came out as it should: ${report.steps} steps, ${report.checks} checks.`);
  } catch (error) {
    failed = true;
    report.say(error instanceof StoryFailure ? `✗ ${error.message}` : `✗ ${error.stack}`);
    report.say(`\n-- the extension's log (last lines):\n${tail(world.extensionLog)}`);
    report.say(`\n-- the host app's log (last lines):\n${tail(world.hostLog)}`);
  } finally {
    story.extension?.kill();
    let hostPid = story.hostPid;
    if (hostPid === undefined && fs.existsSync(world.hostPidFile)) {
      hostPid = Number(fs.readFileSync(world.hostPidFile, 'utf8'));
    }
    if (hostPid !== undefined) {
      await stopHostApp(hostPid);
      report.say(`(the demo stopped the host app, pid ${hostPid})`);
    }
    if (options.keep) {
      report.say(`(kept ${world.root})`);
    } else {
      fs.rmSync(world.root, {recursive: true, force: true});
    }
  }
  process.exitCode = failed ? 1 : 0;
}

main().catch((error) => {
  console.error(error.stack);
  process.exitCode = 1;
});
