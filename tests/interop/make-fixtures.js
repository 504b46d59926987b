#!/usr/bin/env node
// Writes the known-answer fixtures under fixtures/ with the reference
// implementation: keys, records, a bundle, a pre-key message, a normal
// message and a safety number, all from fixed private keys, so the C++ tests
// can check this project's layer against the reference without Node.
//
//   NODE_PATH=$(tests/interop/setup-reference) node tests/interop/make-fixtures.js
//
// Signatures and message keys use fresh randomness inside the reference, so a
// new run writes different (equally valid) bytes for those.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const signal = require('@signalapp/libsignal-client');
const { Party, bundleToJson } = require('./stores');

const hex = (buffer) => Buffer.from(buffer).toString('hex');

// A fixed Curve25519 private key: SHA-256 of a label, clamped.
function fixedKey(label) {
  const k = crypto.createHash('sha256').update(`veltrana interop fixture: ${label}`).digest();
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return signal.PrivateKey.deserialize(k);
}

// The serialised SignalMessage inside a PreKeySignalMessage (protobuf field 4
// after the version byte): the reference writes it and reads it on its own.
function innerSignalMessage(preKeyMessage) {
  let offset = 1;
  const readVarint = () => {
    let value = 0;
    let shift = 0;
    for (;;) {
      const byte = preKeyMessage[offset++];
      value += (byte & 0x7f) * 2 ** shift;
      if ((byte & 0x80) === 0) return value;
      shift += 7;
    }
  };
  while (offset < preKeyMessage.length) {
    const tag = readVarint();
    const field = Math.floor(tag / 8);
    const wireType = tag % 8;
    if (wireType === 0) {
      readVarint();
    } else if (wireType === 2) {
      const length = readVarint();
      const value = preKeyMessage.subarray(offset, offset + length);
      offset += length;
      if (field === 4) return Buffer.from(value);
    } else {
      throw new Error(`unexpected wire type ${wireType}`);
    }
  }
  throw new Error('no embedded message');
}

async function main() {
  const out = path.join(__dirname, 'fixtures');
  fs.mkdirSync(out, { recursive: true });
  const write = (name, value) =>
    fs.writeFileSync(path.join(out, name), JSON.stringify(value, null, 2) + '\n');

  const aliceIdentity = fixedKey('alice identity');
  const bobIdentity = fixedKey('bob identity');
  const bobPreKey = fixedKey('bob pre-key 7');
  const bobSignedPreKey = fixedKey('bob signed pre-key 1');
  const timestamp = 1700000000000;
  const alice = new Party(aliceIdentity, 1111);
  const bob = new Party(bobIdentity, 2222);
  const bundle = bob.makeBundle(7, 1, { preKey: bobPreKey, signedPreKey: bobSignedPreKey, timestamp });
  const signedPreKeyRecord = await bob.signedPreKeys.getSignedPreKey(1);
  const preKeyRecord = await bob.preKeys.getPreKey(7);

  const keyJson = (key) => ({ private: hex(key.serialize()), public: hex(key.getPublicKey().serialize()) });
  write('keys.json', {
    source: '@signalapp/libsignal-client 0.72.1, tests/interop/make-fixtures.js',
    aliceIdentity: keyJson(aliceIdentity),
    bobIdentity: keyJson(bobIdentity),
    bobPreKey: keyJson(bobPreKey),
    bobSignedPreKey: keyJson(bobSignedPreKey),
    aliceIdentityKeyPair: hex(new signal.IdentityKeyPair(aliceIdentity.getPublicKey(), aliceIdentity).serialize()),
    bobPreKeyRecord: { id: 7, serialized: hex(preKeyRecord.serialize()) },
    bobSignedPreKeyRecord: {
      id: 1, timestamp, signature: hex(signedPreKeyRecord.signature()), serialized: hex(signedPreKeyRecord.serialize()),
    },
  });
  write('bundle.json', {
    source: '@signalapp/libsignal-client 0.72.1, tests/interop/make-fixtures.js',
    bundle: bundleToJson(bundle),
  });

  const bobAddress = signal.ProtocolAddress.new('BOB', 1);
  await alice.processBundle(bundle, bobAddress);
  const first = await alice.encrypt(Buffer.from('first message from the reference'), bobAddress);
  const second = await alice.encrypt(Buffer.from('second message, same chain'), bobAddress);
  write('prekey-message.json', {
    source: '@signalapp/libsignal-client 0.72.1, tests/interop/make-fixtures.js',
    sender: { name: 'ALICE', deviceId: 1, registrationId: 1111 },
    type: first.type(),
    message: hex(first.serialize()),
    plaintext: hex(Buffer.from('first message from the reference')),
  });
  write('normal-message.json', {
    source: '@signalapp/libsignal-client 0.72.1, tests/interop/make-fixtures.js; ' +
      'the normal message embedded in the second pre-key message, readable after prekey-message.json',
    sender: { name: 'ALICE', deviceId: 1 },
    type: signal.CiphertextMessageType.Whisper,
    message: hex(innerSignalMessage(second.serialize())),
    plaintext: hex(Buffer.from('second message, same chain')),
  });

  const aliceId = '3f2504e0-4f89-11d3-9a0c-0305e82c3301';
  const bobId = '9b2a6c1e-0c1d-4bd6-8d2c-6a3c0f1e2d3b';
  const aliceView = signal.Fingerprint.new(5200, 2, Buffer.from(aliceId), aliceIdentity.getPublicKey(),
    Buffer.from(bobId), bobIdentity.getPublicKey());
  const bobView = signal.Fingerprint.new(5200, 2, Buffer.from(bobId), bobIdentity.getPublicKey(),
    Buffer.from(aliceId), aliceIdentity.getPublicKey());
  write('fingerprint.json', {
    source: '@signalapp/libsignal-client 0.72.1, tests/interop/make-fixtures.js',
    iterations: 5200,
    version: 2,
    aliceId,
    bobId,
    displayable: aliceView.displayableFingerprint().toString(),
    aliceScannable: hex(aliceView.scannableFingerprint().toBuffer()),
    bobScannable: hex(bobView.scannableFingerprint().toBuffer()),
  });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
