#!/usr/bin/env node
// The reference Signal Protocol peer for the interoperability tests.
//
// It speaks line-delimited JSON on standard input and output: one request per
// line, one answer per line, in order. Bytes travel as lower-case hex. Every
// request names a party (a local user of the reference implementation with
// in-memory stores); a process can hold several.
//
//   {"op":"create","party":"bob","registrationId":2,"identityPrivate":"<hex, optional>"}
//       -> {"ok":true,"identityKey":"<hex>"}
//   {"op":"bundle","party":"bob","preKeyId":7,"signedPreKeyId":1}
//       -> {"ok":true,"bundle":{registrationId,deviceId,preKeyId,preKeyPublic,
//                               signedPreKeyId,signedPreKeyPublic,signedPreKeySignature,identityKey}}
//   {"op":"processBundle","party":"bob","name":"ALICE","deviceId":1,"bundle":{...}}
//   {"op":"encrypt","party":"bob","name":"ALICE","deviceId":1,"plaintext":"<hex>"}
//       -> {"ok":true,"type":2|3,"message":"<hex>"}
//   {"op":"decrypt","party":"bob","name":"ALICE","deviceId":1,"type":2|3,"message":"<hex>"}
//       -> {"ok":true,"plaintext":"<hex>"}
//   {"op":"fingerprint","party":"bob","localId":"..","remoteId":"..","remoteKey":"<hex>",
//    "iterations":5200,"version":2,"scanned":"<hex, optional>"}
//       -> {"ok":true,"displayable":"..","scannable":"<hex>","matches":true|false (when scanned given)}
//   {"op":"identity","party":"bob","name":"ALICE","deviceId":1} -> {"ok":true,"identityKey":"<hex>"|null}
//
// A failure answers {"ok":false,"error":"<message>"}.
'use strict';

const readline = require('readline');
const signal = require('@signalapp/libsignal-client');
const stores = require('./stores');

const parties = new Map();
const hex = (buffer) => Buffer.from(buffer).toString('hex');
const bytes = (text) => Buffer.from(text, 'hex');

function party(name) {
  const found = parties.get(name);
  if (!found) throw new Error(`no party ${name}`);
  return found;
}

const address = (request) => signal.ProtocolAddress.new(request.name, request.deviceId);

const operations = {
  async create(request) {
    const identity = request.identityPrivate
      ? signal.PrivateKey.deserialize(bytes(request.identityPrivate))
      : signal.PrivateKey.generate();
    parties.set(request.party, new stores.Party(identity, request.registrationId));
    return { identityKey: hex(identity.getPublicKey().serialize()) };
  },

  async bundle(request) {
    const p = party(request.party);
    const bundle = p.makeBundle(request.preKeyId, request.signedPreKeyId);
    return { bundle: stores.bundleToJson(bundle) };
  },

  async processBundle(request) {
    const p = party(request.party);
    await p.processBundle(stores.bundleFromJson(request.bundle), address(request));
    return {};
  },

  async encrypt(request) {
    const p = party(request.party);
    const message = await p.encrypt(bytes(request.plaintext), address(request));
    return { type: message.type(), message: hex(message.serialize()) };
  },

  async decrypt(request) {
    const p = party(request.party);
    const plaintext = await p.decrypt(request.type, bytes(request.message), address(request));
    return { plaintext: hex(plaintext) };
  },

  async fingerprint(request) {
    const p = party(request.party);
    const fingerprint = signal.Fingerprint.new(
      request.iterations, request.version,
      Buffer.from(request.localId, 'utf8'), p.identity.getPublicKey(),
      Buffer.from(request.remoteId, 'utf8'), signal.PublicKey.deserialize(bytes(request.remoteKey)));
    const answer = {
      displayable: fingerprint.displayableFingerprint().toString(),
      scannable: hex(fingerprint.scannableFingerprint().toBuffer()),
    };
    if (request.scanned !== undefined) {
      const scanned = signal.ScannableFingerprint._fromBuffer(bytes(request.scanned));
      answer.matches = fingerprint.scannableFingerprint().compare(scanned);
    }
    return answer;
  },

  async identity(request) {
    const key = await party(request.party).identities.getIdentity(address(request));
    return { identityKey: key ? hex(key.serialize()) : null };
  },
};

async function handle(line) {
  let request;
  try {
    request = JSON.parse(line);
    const operation = operations[request.op];
    if (!operation) throw new Error(`unknown op ${request.op}`);
    return { ok: true, ...(await operation(request)) };
  } catch (error) {
    return { ok: false, error: String(error && error.message ? error.message : error) };
  }
}

// Requests are answered one after the other, in the order they came.
let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === '') return;
  queue = queue.then(async () => {
    process.stdout.write(JSON.stringify(await handle(line)) + '\n');
  });
});
