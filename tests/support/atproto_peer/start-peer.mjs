// The AT Protocol reference PDS (with its OAuth authorization server) and a
// PLC directory in one process, plus one test account, as a peer for the
// atproto plugin's tests and the demo. Run with Node.js 22:
//
//   NODE_EXTRA_CA_CERTS=ca.pem ATP_DIR=/opt/atproto-peer READY=ready.json \
//   TLS_CERT=server.pem TLS_KEY=server.key CLIENT_METADATA=client-metadata.json \
//   ATP_PASSWORD=... node start-peer.mjs
//
// Optional: CLIENT_HOST (client.orvane.internal), ATP_HANDLE (alice.test),
// PDS_PORT, PLC_PORT, TLS_PORT (0 or unset: a free port).
//
// Besides the PDS it serves over https on 127.0.0.1:TLS_PORT what the
// outside world would serve: the client metadata document at
// /client-metadata.json (the file CLIENT_METADATA, read at every request)
// and the handle's /.well-known/atproto-did. When everything is up it writes
// READY: {"pds","plc","did","handle","tls_port"}; a failed start writes
// {"error"} there instead and exits 1. SIGTERM or SIGINT stops it, and so
// does the end of the process that started it.
import dns from 'node:dns'
import fs from 'node:fs'
import https from 'node:https'
import os from 'node:os'
import path from 'node:path'
import { createRequire } from 'node:module'
import { pathToFileURL } from 'node:url'

const env = (name, fallback) => {
  const v = process.env[name]
  if (v !== undefined && v !== '') return v
  if (fallback === undefined) throw new Error(`${name} is not set`)
  return fallback
}
const port = (name) => {
  const n = Number(env(name, '0'))
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${name} is not a port number`)
  return n
}

const ready = env('READY')
const writeAtomically = (file, text) => {
  const tmp = `${file}.tmp-${process.pid}`
  fs.writeFileSync(tmp, text, { mode: 0o600 })
  fs.renameSync(tmp, file)
}

let net
let tls
let scratch
let stopping = false
const stop = async (code) => {
  if (stopping) return
  stopping = true
  try {
    tls?.close()
    await net?.close()
  } catch (err) {
    console.error(`start-peer: stopping: ${err?.message ?? err}`)
  }
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true })
  process.exit(code)
}
process.on('SIGTERM', () => stop(0))
process.on('SIGINT', () => stop(0))
// Never outlive the test or script that started us, even when it was killed.
const parent = process.ppid
setInterval(() => { if (process.ppid !== parent) stop(0) }, 500).unref()

try {
  const clientHost = env('CLIENT_HOST', 'client.orvane.internal').toLowerCase()
  const handle = env('ATP_HANDLE', 'alice.test').toLowerCase()
  const password = env('ATP_PASSWORD')
  const metadataFile = env('CLIENT_METADATA')
  const tlsOptions = { cert: fs.readFileSync(env('TLS_CERT')), key: fs.readFileSync(env('TLS_KEY')) }

  // The authorization server fetches client_id, which names a host that no
  // DNS knows: resolve it to the local https server in this process only.
  const lookup = dns.lookup
  dns.lookup = function (host, options, callback) {
    if (typeof options === 'function') { callback = options; options = {} }
    else if (typeof options === 'number') options = { family: options }
    if (String(host).toLowerCase() !== clientHost) return lookup.call(this, host, options, callback)
    if (options && options.all) return process.nextTick(callback, null, [{ address: '127.0.0.1', family: 4 }])
    return process.nextTick(callback, null, '127.0.0.1', 4)
  }

  // The PDS keeps its databases and blobs under os.tmpdir(): one folder
  // removed at stop.
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'atproto-peer-'))
  process.env.TMPDIR = scratch

  const req = createRequire(path.join(env('ATP_DIR'), 'package.json'))
  const { TestNetworkNoAppView } = await import(pathToFileURL(req.resolve('@atproto/dev-env')).href)
  // A port of 0 must be left out: dev-env then picks a free one itself.
  const listenOn = (name) => (port(name) ? { port: port(name) } : {})
  net = await TestNetworkNoAppView.create({ pds: listenOn('PDS_PORT'), plc: listenOn('PLC_PORT') })

  const answer = await fetch(`${net.pds.url}/xrpc/com.atproto.server.createAccount`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ handle, email: `${handle.split('.')[0]}@mail.invalid`, password }),
  })
  const account = await answer.json()
  if (!answer.ok) throw new Error(`createAccount answered ${answer.status}: ${account.message ?? ''}`)
  const did = account.did

  tls = https.createServer(tlsOptions, (request, response) => {
    const host = String(request.headers.host ?? '').replace(/:\d+$/, '').toLowerCase()
    const url = new URL(request.url, 'https://x')
    const send = (status, type, body) => {
      response.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' })
      response.end(body)
    }
    if (request.method !== 'GET') return send(405, 'text/plain', 'method not allowed\n')
    if (host === clientHost && url.pathname === '/client-metadata.json') {
      let doc
      try { doc = fs.readFileSync(metadataFile) } catch { return send(404, 'text/plain', 'no client metadata yet\n') }
      return send(200, 'application/json', doc)
    }
    if (host === handle && url.pathname === '/.well-known/atproto-did') return send(200, 'text/plain', did)
    return send(404, 'text/plain', 'not found\n')
  })
  await new Promise((resolve, reject) => {
    tls.once('error', reject)
    tls.listen(port('TLS_PORT'), '127.0.0.1', resolve)
  })

  writeAtomically(ready, JSON.stringify({
    pds: net.pds.url, plc: net.plc.url, did, handle, tls_port: tls.address().port,
  }) + '\n')
} catch (err) {
  const message = [err?.message ?? err, err?.cause?.message].filter(Boolean).join(': ').split('\n')[0]
  console.error(`start-peer: ${message}`)
  try { writeAtomically(ready, JSON.stringify({ error: message }) + '\n') } catch {}
  await stop(1)
}
