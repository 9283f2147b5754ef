// The service of an end-to-end test: a fresh installation (the demo database,
// the gateway, the login page and the images) served by tallrod, webtalyd and
// lighttpd on loopback ports nobody else holds, and Debian's Chromium driven
// through playwright-core. Every wait is bounded; whatever a test does, the
// processes it started are stopped and the installation is removed.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
                       '--no-first-run', '--disable-background-networking',
                       '--disable-component-update', '--disable-sync'];
// Milliseconds for the service to answer, and for a page to show what a test
// waits for: each a few seconds on free cores, the limits leave a machine that
// other work loads room to be many times slower.
export const START_LIMIT = 120000;
export const PAGE_LIMIT = 60000;
const STOP_LIMIT = 30000;

// The zone, date and local time of day the service and the browser run at,
// whatever the machine's: TALLRO_E2E_ZONE (UTC unless given),
// TALLRO_E2E_DATE (YYYY-MM-DD, Wednesday 16 June 2027 unless given) and
// TALLRO_E2E_CLOCK (HH:MM, 10:30 unless given) in that zone. The clock runs
// on from there.
export function scenarioClock() {
  const zone = process.env.TALLRO_E2E_ZONE || 'UTC';
  const date = process.env.TALLRO_E2E_DATE || '2027-06-16';
  const time = process.env.TALLRO_E2E_CLOCK || '10:30';
  if (!/^\d{4}-\d\d-\d\d$/.test(date)) throw new Error(`TALLRO_E2E_DATE ${date} is no YYYY-MM-DD`);
  if (!/^([01]\d|2[0-3]):[0-5]\d$/.test(time)) throw new Error(`TALLRO_E2E_CLOCK ${time} is no HH:MM`);
  const seconds = Number(execFileSync('date', ['-d', `${date} ${time}`, '+%s'],
                                      { env: { ...process.env, TZ: zone }, encoding: 'utf8' }));
  if (!Number.isInteger(seconds)) throw new Error(`no time ${time} in zone ${zone}`);
  return { zone, seconds, origin: performance.now() };
}

// A loopback port is free when we can listen on it ourselves (0: any free one).
function listenOnce(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen({ host: '127.0.0.1', port, exclusive: true }, () => {
      const taken = server.address().port;
      server.close(() => resolve(taken));
    });
  });
}

// A socket offset N whose agent port 3726 + N and server port 3751 + N are
// both free and N within what the gateway takes (at most 9999). N mod 50
// stays below 25, so the agent port of one test never
// equals the server port of another running beside it.
async function freeOffset() {
  for (let tries = 0; tries < 200; ++tries) {
    const n = 50 * (20 + Math.floor(Math.random() * 175)) + Math.floor(Math.random() * 25);
    if ((await listenOnce(3726 + n)) && (await listenOnce(3751 + n))) return n;
  }
  throw new Error('no free socket offset');
}

// A free loopback port for lighttpd, below the range the system hands out
// itself (32768 and up on Linux): a port handed to our look and closed again
// may go to another scenario's look or connection before lighttpd binds it.
async function freeWebPort() {
  for (let tries = 0; tries < 200; ++tries) {
    const port = await listenOnce(20000 + Math.floor(Math.random() * 10000));
    if (port) return port;
  }
  throw new Error('no free port for the web server');
}

// The environment of a user whose PATH lacks the system folders (Debian
// keeps lighttpd in /usr/sbin): the scripts must find what they need anyway.
// The programs run in the scenario's zone, the servers and the demo database
// on its clock (TALLRO_TEST_CLOCK): where it has run to since the scenario
// began, so that programs started again go on from where it is.
function userEnvironment(clock) {
  const path = (process.env.PATH ?? '/usr/bin:/bin').split(':')
    .filter((dir) => !/^\/(usr\/)?(local\/)?sbin\/?$/.test(dir));
  const seconds = clock.seconds + Math.floor((performance.now() - clock.origin) / 1000);
  return { ...process.env, PATH: path.join(':'), TZ: clock.zone,
           TALLRO_TEST_CLOCK: String(seconds) };
}

// True when a TCP connection to host:port is taken within two seconds.
export function connects(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    const done = (taken) => { socket.destroy(); resolve(taken); };
    socket.setTimeout(2000, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// The header fields of an HTTP answer by their names in lower case, each
// field's values in the order sent.
function headerLines(answer) {
  const fields = {};
  for (const line of answer.slice(0, answer.indexOf('\r\n\r\n')).split('\r\n').slice(1)) {
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const name = line.slice(0, colon).trim().toLowerCase();
    (fields[name] ??= []).push(line.slice(colon + 1).trim());
  }
  return fields;
}

// The status, header fields and body of one request sent byte for byte as given (no
// browser or URL parser cleans the target up first), with the header lines given
// ("Accept-Encoding: gzip"); the body also as bytes.
export function rawGet(port, target, headers = []) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const chunks = [];
    socket.setTimeout(PAGE_LIMIT, () => {
      socket.destroy();
      reject(new Error(`no answer to ${target}`));
    });
    const lines = ['Host: 127.0.0.1', ...headers].map((line) => `${line}\r\n`).join('');
    socket.once('connect', () => socket.write(`GET ${target} HTTP/1.0\r\n${lines}\r\n`));
    socket.on('data', (d) => { chunks.push(d); });
    socket.once('error', reject);
    socket.once('end', () => {
      const bytes = Buffer.concat(chunks);
      const end = bytes.indexOf('\r\n\r\n');
      const data = bytes.toString('latin1');
      const status = /^HTTP\/1\.[01] (\d{3})/.exec(data);
      if (!status) {
        reject(new Error(`no HTTP answer to ${target}: ${data.slice(0, 200)}`));
      } else {
        const body = bytes.subarray(end + 4);
        resolve({ status: Number(status[1]), headers: headerLines(data),
                  body: body.toString(), bytes: body });
      }
    });
  });
}

// This machine's IPv4 addresses other than loopback.
export function outsideAddresses() {
  return Object.values(os.networkInterfaces()).flat()
    .filter((a) => a && a.family === 'IPv4' && !a.internal).map((a) => a.address);
}

function run(command, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(output)
                                           : reject(new Error(`${command} failed:\n${output}`))));
  });
}

function tail(file, lines = 25) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '(none)';
  }
}

// Where a build put the programs of an installation (install/installation.list),
// by name, from the list CMake writes into the build.
export function installationPrograms(build) {
  const list = path.join(build, 'installation-programs');
  const programs = Object.fromEntries(fs.readFileSync(list, 'utf8').split('\n')
    .filter((line) => line !== '').map((line) => line.split('\t')));
  for (const name of ['tallrod', 'webtalyd']) {
    if (!programs[name]) throw new Error(`${list} names no ${name}`);
  }
  return programs;
}

export class Service {
  // config: { source, build } (the source tree and a build tree of it).
  constructor(config) {
    this.config = config;
    this.programs = installationPrograms(config.build);
    // tallrod and webtalyd as built to run on the scenario's clock.
    this.serverProgram = process.env.TALLRO_E2E_TALLROD ||
      path.join(config.build, 'tests', 'tallrod_test_build');
    this.agentProgram = process.env.TALLRO_E2E_WEBTALYD ||
      path.join(config.build, 'tests', 'webtalyd_test_build');
    this.clock = scenarioClock();
    this.root = null;
    this.serve = null;
    this.url = null;
    this.offset = null;
  }

  get tree() { return path.join(this.root, 'inst'); }

  // The demo users' passwords by login.
  passwords() {
    const list = fs.readFileSync(path.join(this.tree, 'demo-passwords'), 'utf8');
    return Object.fromEntries(list.trim().split('\n').map((line) => line.split(' ')));
  }

  // The host text that names this installation's agent and server (hn, dn).
  get host() { return `localhost:${this.offset}`; }

  // Lays out the installation (`installs` times, as an operator may run the
  // script again) and serves it; with withAgent false no webtalyd runs, with
  // firstLogin a user without a password sets one at his first login.
  async start(withAgent, installs = 1, firstLogin = false) {
    // Below the system's temporary folder, which lighttpd's own account can
    // reach; a blank and an "&" in the name, which every script must take.
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tallro e2e & co-'));
    fs.chmodSync(this.root, 0o755);
    const scripts = path.join(this.config.source, 'scripts');
    for (let attempt = 1; ; ++attempt) {
      this.offset = await freeOffset();
      for (let i = 0; i < installs; ++i) {
        await run('bash', [path.join(scripts, 'make-installation.sh'), '--tree', this.tree,
                           '--build', this.config.build, '--offset', String(this.offset)],
                  userEnvironment(this.clock));
      }
      const port = await freeWebPort();
      const args = ['--pdeathsig', 'TERM', '--', 'bash',
                    path.join(scripts, 'serve-installation.sh'), '--tree', this.tree,
                    '--port', String(port), '--tallrod', this.serverProgram,
                    '--offset', String(this.offset)];
      if (withAgent) args.push('--webtalyd', this.agentProgram);
      if (firstLogin) args.push('--first-login');
      this.serveArgs = args;
      try {
        this.url = await this.#serve(args);
        return;
      } catch (error) {
        // Another program may have taken a port between the look and the start.
        if (attempt === 3) throw error;
        console.log(`service did not start (attempt ${attempt}), trying other ports:\n${error.message}`);
      }
    }
  }

  #serve(args) {
    return new Promise((resolve, reject) => {
      const child = spawn('setpriv', args, { stdio: ['ignore', 'pipe', 'pipe'],
                                             env: userEnvironment(this.clock) });
      this.serve = child;
      let output = '';
      const timer = setTimeout(() => reject(new Error(`no answer within ${START_LIMIT} ms`)),
                               START_LIMIT);
      child.stdout.on('data', (d) => {
        output += d;
        const ready = /serving (http:\S+)/.exec(output);
        if (ready) { clearTimeout(timer); resolve(ready[1]); }
      });
      child.stderr.on('data', (d) => { output += d; });
      child.on('exit', (code) => {
        clearTimeout(timer);
        if (this.serve === child) this.serve = null;
        reject(new Error(`serve-installation ended with status ${code}:\n${output}`));
      });
    });
  }

  // What a reader of a failure needs: the programs' output and logs.
  logs() {
    const logDir = path.join(this.tree, 'log');
    const server = path.join(this.tree, 'db/database/server');
    return ['tallrod.out', 'webtalyd.out', 'lighttpd.out', 'lighttpd/lighttpd.log']
      .map((name) => `--- ${name}\n${tail(path.join(logDir, name))}`)
      .concat(['server.log', 'webtalyd.log']
        .map((name) => `--- ${name}\n${tail(path.join(server, name))}`))
      .join('\n');
  }

  // Stops the programs and serves the same installation again, as an operator
  // runs the run command again: what db/ holds stays.
  async restart() {
    await this.#halt();
    this.url = await this.#serve(this.serveArgs);
  }

  async stop() {
    await this.#halt();
    if (this.root) fs.rmSync(this.root, { recursive: true, force: true });
  }

  async #halt() {
    const child = this.serve;
    if (child) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      let timer = null;
      const limit = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), STOP_LIMIT); });
      const late = (await Promise.race([ended, limit])) === 'late';
      clearTimeout(timer);
      if (late) {
        console.log('the service did not stop in time; killed');
        child.kill('SIGKILL');
      }
    }
  }
}

// Debian's Chromium with a fresh profile, through playwright-core (which
// downloads no browser of its own), in the zone and on the clock of the
// scenario (scenarioClock).
export async function openBrowser(profileDir, clock) {
  const { chromium } = await import('playwright-core');
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1100, height: 800 },
    timeout: START_LIMIT,
    env: { ...process.env, TZ: clock.zone },
    timezoneId: clock.zone,
  });
  try {
    await context.clock.install({ time: clock.seconds * 1000 + performance.now() - clock.origin });
  } catch (error) {
    await context.close().catch(() => {});
    throw error;
  }
  return context;
}
