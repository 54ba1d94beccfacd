// Shared helpers of the interop scripts: loading the pinned npm tools and a lossless JSON form of values.
import { createRequire } from 'node:module'
import { pathToFileURL } from 'node:url'

const require = createRequire(import.meta.url)

export function fail(message) {
  process.stderr.write(`${message}\n`)
  process.exit(2)
}

function resolveTool(name) {
  try {
    return require.resolve(name)
  } catch (e) {
    fail(`npm package "${name}" not found; set NODE_PATH to the node_modules printed by scripts/npm-tools.sh (${e.message})`)
  }
}

// apache-arrow and the Node build of parquet-wasm are CommonJS; hyparquet is an ES module.
export function requireTool(name) {
  return require(resolveTool(name))
}

export async function importTool(name) {
  return import(pathToFileURL(resolveTool(name)).href)
}

const f32 = new Float32Array(1)
const u32 = new Uint32Array(f32.buffer)
const f64 = new Float64Array(1)
const u64 = new BigUint64Array(f64.buffer)

// JSON forms: BOOLEAN true/false, INT32 number, INT64 decimal string, FLOAT/DOUBLE the hex of the IEEE bits,
// BYTE_ARRAY the hex of the bytes (embedded NULs and exact lengths survive).
export function encodeValue(type, v) {
  switch (type) {
    case 'BOOLEAN':
      if (typeof v !== 'boolean') throw new Error(`BOOLEAN value of type ${typeof v}`)
      return v
    case 'INT32':
      if (!Number.isInteger(v)) throw new Error(`INT32 value ${v}`)
      return v
    case 'INT64':
      if (typeof v !== 'bigint') throw new Error(`INT64 value of type ${typeof v}`)
      return v.toString()
    case 'FLOAT':
      f32[0] = v
      return u32[0].toString(16).padStart(8, '0')
    case 'DOUBLE':
      f64[0] = v
      return u64[0].toString(16).padStart(16, '0')
    case 'BYTE_ARRAY':
      if (typeof v === 'string') return Buffer.from(v, 'utf8').toString('hex')
      if (!(v instanceof Uint8Array)) throw new Error('BYTE_ARRAY value is not bytes')
      return Buffer.from(v.buffer, v.byteOffset, v.byteLength).toString('hex')
    default:
      throw new Error(`no JSON form for type ${type}`)
  }
}
