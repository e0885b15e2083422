'use strict';
// Real processes for the tests and the measurement: a private mosquitto on a
// free loopback port, the viewer service, and any other program, each ended by
// its own PID. Waiting is done on conditions with deadlines, never on sleeps.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const VIEWER = path.join(__dirname, '..', '..', 'src', 'server.js');
const ROOT = path.resolve(__dirname, '..', '..', '..', '..');
// The gateway's programs: GATEWAY_BUILD_DIR, default build/test-plain.
const BUILD_DIR = path.resolve(process.env.GATEWAY_BUILD_DIR || path.join(ROOT, 'build', 'test-plain'));

function program(name) {
  const p = path.join(BUILD_DIR, name);
  if (!fs.existsSync(p)) throw new Error(`${p} is missing: build it first (scripts/viewer-test.sh builds it)`);
  return p;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(what, cond, timeoutMs = 10000, stepMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// A child process whose output is collected; `waitForLine(re)` resolves with
// the first matching line (also lines printed before the call).
class Proc {
  constructor(name, cmd, args, opts = {}) {
    this.name = name;
    this.out = '';
    this.exited = null;
    this.child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    this.child.stdout.on('data', (d) => { this.out += d; });
    this.child.stderr.on('data', (d) => { this.out += d; });
    this.exitPromise = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
      this.child.on('error', (err) => {
        this.out += `spawn error: ${err.message}\n`;
        this.exited = { code: -1, signal: null };
        resolve(this.exited);
      });
    });
  }

  async waitForLine(re, timeoutMs = 10000) {
    return waitFor(`${this.name} to print ${re}`, () => {
      if (this.exited) throw new Error(`${this.name} exited (${JSON.stringify(this.exited)}):\n${this.out}`);
      const line = this.out.split('\n').find((l) => re.test(l));
      return line && line.match(re);
    }, timeoutMs);
  }

  // Ends the process by its PID (SIGINT first, as an operator would) and waits.
  async stop(signal = 'SIGINT', timeoutMs = 5000) {
    if (this.exited) return this.exited;
    this.child.kill(signal);
    const timer = setTimeout(() => { if (!this.exited) this.child.kill('SIGKILL'); }, timeoutMs);
    const r = await this.exitPromise;
    clearTimeout(timer);
    return r;
  }
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

async function startBroker(dir) {
  const port = await freePort();
  const conf = path.join(dir, 'mosquitto.conf');
  fs.writeFileSync(conf, `listener ${port} 127.0.0.1\nallow_anonymous true\n`);
  const proc = new Proc('mosquitto', 'mosquitto', ['-c', conf]);
  await waitFor('mosquitto to listen', () => new Promise((resolve) => {
    if (proc.exited) throw new Error(`mosquitto exited:\n${proc.out}`);
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }));
  proc.port = port;
  proc.uri = `tcp://127.0.0.1:${port}`;
  return proc;
}

// Starts the viewer service on a free port; resolves once it serves the page.
async function startViewer(args, env = {}) {
  const proc = new Proc('viewer', process.execPath, [VIEWER, '--listen', '127.0.0.1:0', ...args], {
    env: { ...process.env, ...env },
  });
  const m = await proc.waitForLine(/page at (http:\/\/\S+)/);
  proc.url = m[1];
  return proc;
}

function hasProgram(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

module.exports = { BUILD_DIR, program, freePort, waitFor, Proc, tempDir, startBroker, startViewer, hasProgram };
