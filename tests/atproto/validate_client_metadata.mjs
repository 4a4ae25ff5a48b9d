// Checks a client metadata document (JSON in a file, or on standard input)
// with the AT Protocol reference validator, as an authorization server
// reads it.
// Usage: node validate_client_metadata.mjs <folder holding node_modules> [FILE]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const root = process.argv[2];
const types = await import(pathToFileURL(join(root, 'node_modules/@atproto/oauth-types/dist/index.js')).href);

const doc = JSON.parse(readFileSync(process.argv[3] ?? 0, 'utf8'));
const problems = [];
const parsed = types.oauthClientMetadataSchema.safeParse(doc);
if (!parsed.success) problems.push(parsed.error.message);
const id = types.oauthClientIdDiscoverableSchema.safeParse(doc.client_id);
if (!id.success) problems.push(id.error.message);
// A private_key_jwt client needs keys that carry a kid; keys without one
// are dropped by the authorization server.
if (parsed.success && !(parsed.data.jwks?.keys ?? []).some((k) => k.kid)) {
  problems.push('no key in jwks carries a kid');
}
if (problems.length > 0) {
  console.log(problems.join('\n'));
  process.exit(1);
}
console.log('valid');
