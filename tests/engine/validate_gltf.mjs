// Runs the Khronos glTF validator over one .glb or .gltf file and prints its
// report as JSON: node validate_gltf.mjs FILE [--external]
// Without --external every resource must be embedded (our outputs); with it,
// resources are read from beside the file (the inputs of the tests).
import { readFile } from 'node:fs/promises';
import path from 'node:path';

import { requireModule } from '../support/node_modules.mjs';

const [file, mode] = process.argv.slice(2);
const validator = requireModule('gltf-validator');

const bytes = new Uint8Array(await readFile(file));
const report = await validator.validateBytes(bytes, {
  uri: path.basename(file),
  maxIssues: 100,
  externalResourceFunction: (uri) =>
    mode === '--external'
      ? readFile(path.join(path.dirname(file), decodeURIComponent(uri))).then((b) => new Uint8Array(b))
      : Promise.reject(new Error(`external resource ${uri}`)),
});
process.stdout.write(JSON.stringify(report));
