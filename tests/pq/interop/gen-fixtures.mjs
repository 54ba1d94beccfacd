// Writes Parquet fixtures with parquet-wasm (the Rust Parquet writer) for our reader to read:
//   node gen-fixtures.mjs OUTDIR
// Each fixture FILE.parquet comes with FILE.json holding the values written (forms as in tools.mjs);
// OUTDIR/fixtures.json lists them. Columns are REQUIRED. Encodings are pinned to what our reader must
// support (PLAIN, dictionary, RLE hybrid, RLE booleans) and every fixture's footer is checked for that,
// and for its codec, page version and row groups, before it is handed out.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { encodeValue, fail, importTool, requireTool } from './tools.mjs'

const arrow = requireTool('apache-arrow')
const wasm = requireTool('parquet-wasm')
const { parquetMetadata } = await importTool('hyparquet')

const ROWS = 2500
const ROW_GROUP_ROWS = 1000

// name, dictionary, writer version (V2 writes DATA_PAGE_V2 and RLE booleans), codec, dictionary page limit
const CONFIGS = [
  { name: 'dict_v1_none', dictionary: true, v2: false, codec: 'UNCOMPRESSED' },
  { name: 'dict_v1_snappy', dictionary: true, v2: false, codec: 'SNAPPY' },
  { name: 'dict_v2_zstd', dictionary: true, v2: true, codec: 'ZSTD' },
  { name: 'plain_v2_gzip', dictionary: false, v2: true, codec: 'GZIP' },
  { name: 'plain_v1_snappy', dictionary: false, v2: false, codec: 'SNAPPY' },
  // a dictionary that overflows: dictionary pages, then PLAIN pages in the same chunk
  { name: 'fallback_v1_gzip', dictionary: true, v2: false, codec: 'GZIP', dictionaryLimit: 600 },
  { name: 'fallback_v2_zstd', dictionary: true, v2: true, codec: 'ZSTD', dictionaryLimit: 600 },
]

// Deterministic values so that a failure reproduces.
let seed = 0x2545f491n
function next64() {
  seed = (seed * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn
  return seed
}
const nextInt = n => Number((next64() >> 33n) % BigInt(n))
const signed64 = u => (u >= 1n << 63n ? u - (1n << 64n) : u)

const SPECIAL_FLOATS = [0, -0, 1, -1, Infinity, -Infinity, NaN, 1.401298464324817e-45, 3.4028234663852886e38, -1.1754943508222875e-38]
const SPECIAL_DOUBLES = [0, -0, 1, Infinity, -Infinity, NaN, Number.MIN_VALUE, Number.MAX_VALUE, -2.2250738585072014e-308]
const INT32_POOL = [0, 1, -1, 2147483647, -2147483648, 42, 1000, -65536]
const INT64_EDGES = [0n, 1n, -1n, 9223372036854775807n, -9223372036854775808n, 4294967296n]
const STRING_POOL = ['', 'a', '\0', 'x\0y', '\0\0end', 'drive-07', 'Überlast µs', 'fault\0code\0', 'x'.repeat(300)]

function makeColumns(withDouble) {
  const columns = [
    { name: 'timestamp', type: 'INT64', arrowType: new arrow.Int64(), values: [] },
    { name: 'flag', type: 'BOOLEAN', arrowType: new arrow.Bool(), values: [] },
    { name: 'count', type: 'INT32', arrowType: new arrow.Int32(), values: [] },
    { name: 'total', type: 'INT64', arrowType: new arrow.Int64(), values: [] },
    { name: 'level', type: 'FLOAT', arrowType: new arrow.Float32(), values: [] },
    { name: 'label', type: 'BYTE_ARRAY', arrowType: new arrow.Utf8(), values: [] },
  ]
  if (withDouble) columns.splice(5, 0, { name: 'precise', type: 'DOUBLE', arrowType: new arrow.Float64(), values: [] })
  const col = Object.fromEntries(columns.map(c => [c.name, c.values]))
  for (let i = 0; i < ROWS; i++) {
    col.timestamp.push(1_760_000_000_000_000n + BigInt(i) * 1000n + BigInt(nextInt(1000)))
    // long runs first (RLE runs), then noise (bit-packed groups)
    col.flag.push(i < 800 ? Math.floor(i / 97) % 2 === 0 : nextInt(2) === 1)
    col.count.push(i % 3 === 0 ? nextInt(4_000_000) - 2_000_000 : INT32_POOL[nextInt(INT32_POOL.length)])
    col.total.push(i % 5 === 0 ? INT64_EDGES[nextInt(INT64_EDGES.length)] : signed64(next64()))
    col.level.push(i % 7 === 0 ? SPECIAL_FLOATS[nextInt(SPECIAL_FLOATS.length)] : Math.fround((nextInt(2_000_000) - 1_000_000) / 128))
    col.precise?.push(i % 11 === 0 ? SPECIAL_DOUBLES[nextInt(SPECIAL_DOUBLES.length)] : (nextInt(1 << 30) - (1 << 29)) / 3)
    col.label.push(i % 4 === 0 ? `row-${i}\0${nextInt(1 << 20)}` : STRING_POOL[nextInt(STRING_POOL.length)])
  }
  return columns
}

function toWasmTable(columns) {
  const fields = columns.map(c => new arrow.Field(c.name, c.arrowType, false))
  const children = columns.map(c => arrow.vectorFromArray(c.values, c.arrowType).data[0])
  const struct = arrow.makeData({ type: new arrow.Struct(fields), length: ROWS, nullCount: 0, children })
  const table = new arrow.Table([new arrow.RecordBatch(new arrow.Schema(fields), struct)])
  return wasm.Table.fromIPCStream(arrow.tableToIPC(table, 'stream'))
}

function writerProperties(config, columns) {
  let b = new wasm.WriterPropertiesBuilder()
    .setWriterVersion(config.v2 ? wasm.WriterVersion.V2 : wasm.WriterVersion.V1)
    .setCompression(wasm.Compression[config.codec])
    .setMaxRowGroupSize(ROW_GROUP_ROWS)
    .setDataPageSizeLimit(2048)
    .setWriteBatchSize(128)
    .setDictionaryEnabled(config.dictionary)
    .setDictionaryPageSizeLimit(config.dictionaryLimit ?? 1 << 20)
    // the fallback (or only) encoding; without it the V2 writer picks DELTA_* encodings
    .setEncoding(wasm.Encoding.PLAIN)
  if (config.v2) {
    for (const c of columns) if (c.type === 'BOOLEAN') b = b.setColumnEncoding(c.name, wasm.Encoding.RLE)
  }
  return b.build()
}

const ALLOWED_ENCODINGS = new Set(['PLAIN', 'PLAIN_DICTIONARY', 'RLE', 'RLE_DICTIONARY', 'BIT_PACKED'])

// The writer must have produced what the fixture claims to cover; otherwise the test proves nothing.
function checkFooter(config, columns, bytes) {
  const md = parquetMetadata(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength))
  const problems = []
  const expectGroups = Math.ceil(ROWS / ROW_GROUP_ROWS)
  if (md.row_groups.length !== expectGroups) problems.push(`${md.row_groups.length} row groups, expected ${expectGroups}`)
  md.schema.slice(1).forEach((leaf, i) => {
    if (leaf.repetition_type !== 'REQUIRED') problems.push(`column ${i} is ${leaf.repetition_type}`)
    if (leaf.name !== columns[i].name || leaf.type !== columns[i].type) problems.push(`column ${i} is ${leaf.name} ${leaf.type}`)
  })
  const seen = { dictionaryPages: 0, plainDataPages: 0, v2Pages: 0, v1Pages: 0, rleBooleans: 0 }
  for (const group of md.row_groups) {
    group.columns.forEach((chunk, i) => {
      const m = chunk.meta_data
      const where = `row group column ${i} (${columns[i].name})`
      if (m.codec !== config.codec) problems.push(`${where}: codec ${m.codec}`)
      for (const e of m.encodings) if (!ALLOWED_ENCODINGS.has(e)) problems.push(`${where}: encoding ${e}`)
      if (!m.encoding_stats) { problems.push(`${where}: no page encoding stats to check`); return }
      for (const s of m.encoding_stats) {
        if (!ALLOWED_ENCODINGS.has(s.encoding)) problems.push(`${where}: page encoding ${s.encoding}`)
        if (s.page_type === 'DICTIONARY_PAGE') seen.dictionaryPages += s.count
        if (s.page_type === 'DATA_PAGE') seen.v1Pages += s.count
        if (s.page_type === 'DATA_PAGE_V2') seen.v2Pages += s.count
        if (s.page_type !== 'DICTIONARY_PAGE' && s.encoding === 'PLAIN' && columns[i].type !== 'BOOLEAN') seen.plainDataPages += s.count
        if (columns[i].type === 'BOOLEAN' && s.page_type !== 'DICTIONARY_PAGE' && s.encoding === 'RLE') seen.rleBooleans += s.count
      }
    })
  }
  if (config.v2 ? seen.v1Pages || !seen.v2Pages : seen.v2Pages || !seen.v1Pages) problems.push(`page versions: ${JSON.stringify(seen)}`)
  if (config.v2 && !seen.rleBooleans) problems.push('no RLE boolean pages')
  if (config.dictionary !== seen.dictionaryPages > 0) problems.push(`dictionary pages: ${seen.dictionaryPages}`)
  if ((!config.dictionary || config.dictionaryLimit) && !seen.plainDataPages) problems.push('no PLAIN data pages')
  if (config.dictionary && !config.dictionaryLimit && seen.plainDataPages) problems.push('dictionary fell back to PLAIN')
  if (problems.length) throw new Error(`fixture ${config.name} does not cover what it should:\n  ${problems.join('\n  ')}`)
  return { rowGroups: md.row_groups.length, pages: seen }
}

const outDir = process.argv[2]
if (!outDir) fail('usage: node gen-fixtures.mjs OUTDIR')
try {
  mkdirSync(outDir, { recursive: true })
  const manifest = []
  for (const config of CONFIGS) {
    // The stream reader reads only BOOLEAN, INT32, INT64, FLOAT and strings: each configuration also
    // comes without its DOUBLE column.
    for (const withDouble of [true, false]) {
      const name = withDouble ? config.name : `${config.name}_nodouble`
      const columns = makeColumns(withDouble)
      const bytes = wasm.writeParquet(toWasmTable(columns), writerProperties(config, columns))
      const coverage = checkFooter(config, columns, bytes)
      writeFileSync(join(outDir, `${name}.parquet`), bytes)
      const expected = {
        file: `${name}.parquet`,
        rows: ROWS,
        rowGroups: coverage.rowGroups,
        codec: config.codec,
        pages: coverage.pages,
        columns: columns.map(c => ({ name: c.name, type: c.type, values: c.values.map(v => encodeValue(c.type, v)) })),
      }
      writeFileSync(join(outDir, `${name}.json`), JSON.stringify(expected))
      manifest.push({ file: `${name}.parquet`, expected: `${name}.json`, streamReadable: !withDouble })
    }
  }
  writeFileSync(join(outDir, 'fixtures.json'), JSON.stringify(manifest, null, 1))
} catch (e) {
  fail(`fixture generation failed: ${e?.stack ?? e}`)
}
