// Starts s3rver for devserver. Reads its settings as JSON from stdin (so the
// secret never appears in a process listing), replaces s3rver's built-in key
// pair with the configured one, and prints "port: N" once it accepts requests.
'use strict';

const fs = require('fs');
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');

async function main() {
  const settings = JSON.parse(fs.readFileSync(0, 'utf8'));
  const account = AWSAccount.DUMMY_ACCOUNT;
  for (const accessKeyId of Array.from(account.accessKeys.keys())) {
    account.revokeAccessKey(accessKeyId);
  }
  account.createKeyPair(settings.accessKey, settings.secretKey);

  const server = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: settings.directory,
    key: fs.readFileSync(settings.keyPath),
    cert: fs.readFileSync(settings.certPath),
    vhostBuckets: false,
    configureBuckets: [{ name: settings.bucket, configs: [] }],
  });
  const { port } = await server.run();
  process.stdout.write(`port: ${port}\n`);

  const stop = () => server.close().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch(error => {
  process.stderr.write(`s3rver failed to start: ${error && error.stack || error}\n`);
  process.exit(1);
});
