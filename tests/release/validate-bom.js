// Validates CycloneDX JSON documents against the published schema of the
// version each declares (strict: no properties the schema does not define).
//
//   node tests/release/validate-bom.js BOM.cdx.json...
//
// Prints "valid" or the schema's complaints for each; exits 1 when any is
// invalid. The schemas and the validator come with @cyclonedx/cyclonedx-library,
// installed by `npm ci` from the lock file beside this script.
'use strict'
const fs = require('fs')
const CDX = require('@cyclonedx/cyclonedx-library')

async function check (path) {
  const text = fs.readFileSync(path, 'utf8')
  const version = JSON.parse(text).specVersion
  if (!Object.values(CDX.Spec.Version).includes(version)) {
    return `no published schema for specVersion ${JSON.stringify(version)}`
  }
  const errors = await new CDX.Validation.JsonStrictValidator(version).validate(text)
  // An error's allowed values can be the whole SPDX licence list: keep it short.
  return errors === null
    ? null
    : errors.map(e => `${e.instancePath || '/'}: ${e.message}`).join('\n  ')
}

async function main () {
  let failed = false
  for (const path of process.argv.slice(2)) {
    const problem = await check(path)
    console.log(problem === null ? `${path}: valid` : `${path}: INVALID\n  ${problem}`)
    failed ||= problem !== null
  }
  process.exitCode = failed ? 1 : 0
}
main()
