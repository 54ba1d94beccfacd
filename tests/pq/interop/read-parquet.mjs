// Prints every value of every column of a Parquet file as JSON, read by an independent implementation:
//   node read-parquet.mjs hyparquet|parquet-wasm FILE
// Output: {"reader", "rows", "columns": [{"name", "type", "required", "string", "values"}]} in file column order;
// value forms as in tools.mjs. hyparquet looks columns up by name, so it refuses files with repeated names;
// parquet-wasm goes through an Arrow table, which keeps columns apart by index.
import { readFileSync } from 'node:fs'
import { encodeValue, fail, importTool, requireTool } from './tools.mjs'

async function readWithHyparquet(path) {
  const { asyncBufferFromFile, parquetMetadataAsync, parquetRead } = await importTool('hyparquet')
  const file = await asyncBufferFromFile(path)
  const metadata = await parquetMetadataAsync(file)
  const [root, ...leaves] = metadata.schema
  if (root.num_children !== leaves.length || leaves.some(l => l.num_children)) {
    throw new Error('nested schema')
  }
  const names = leaves.map(l => l.name)
  if (new Set(names).size !== names.length) {
    throw new Error('repeated column names: hyparquet would return the first column for each; use parquet-wasm')
  }
  const columns = leaves.map(l => ({
    name: l.name,
    type: l.type,
    required: l.repetition_type === 'REQUIRED',
    string: l.type === 'BYTE_ARRAY' && (l.converted_type === 'UTF8' || l.logical_type?.type === 'STRING'),
    values: [],
  }))
  const rows = await new Promise((resolve, reject) => {
    parquetRead({
      file,
      metadata,
      columns: names,
      rowFormat: 'array',
      // keep string bytes as they are stored
      parsers: { stringFromBytes: bytes => bytes },
      onComplete: resolve,
    }).catch(reject)
  })
  for (const row of rows) {
    columns.forEach((c, i) => c.values.push(encodeValue(c.type, row[i])))
  }
  return { reader: 'hyparquet', rows: Number(metadata.num_rows), columns }
}

function arrowColumnType(arrow, type) {
  const t = arrow.Type
  switch (type.typeId) {
    case t.Bool: return ['BOOLEAN', false]
    case t.Int:
      if (type.isSigned && type.bitWidth === 32) return ['INT32', false]
      if (type.isSigned && type.bitWidth === 64) return ['INT64', false]
      break
    case t.Float:
      if (type.precision === arrow.Precision.SINGLE) return ['FLOAT', false]
      if (type.precision === arrow.Precision.DOUBLE) return ['DOUBLE', false]
      break
    case t.Utf8: return ['BYTE_ARRAY', true]
    case t.Binary: return ['BYTE_ARRAY', false]
  }
  throw new Error(`unexpected Arrow type ${type}`)
}

function readWithParquetWasm(path) {
  const arrow = requireTool('apache-arrow')
  const wasm = requireTool('parquet-wasm')
  const bytes = new Uint8Array(readFileSync(path))
  const table = arrow.tableFromIPC(wasm.readParquet(bytes).intoIPCStream())
  const columns = table.schema.fields.map((field, i) => {
    const [type, string] = arrowColumnType(arrow, field.type)
    const values = []
    for (const batch of table.batches) {
      const data = batch.data.children[i]
      if (data.nullCount) throw new Error(`column ${i} "${field.name}" holds nulls`)
      if (type === 'BYTE_ARRAY') {
        // raw bytes from the offsets, not decoded text
        for (let r = 0; r < data.length; r++) {
          const start = data.valueOffsets[data.offset + r]
          const end = data.valueOffsets[data.offset + r + 1]
          values.push(encodeValue(type, data.values.subarray(start, end)))
        }
      } else {
        const vector = batch.getChildAt(i)
        for (let r = 0; r < vector.length; r++) values.push(encodeValue(type, vector.get(r)))
      }
    }
    return { name: field.name, type, required: !field.nullable, string, values }
  })
  return { reader: 'parquet-wasm', rows: table.numRows, columns }
}

const [engine, path] = process.argv.slice(2)
if (!path || !['hyparquet', 'parquet-wasm'].includes(engine)) {
  fail('usage: node read-parquet.mjs hyparquet|parquet-wasm FILE')
}
try {
  const result = engine === 'hyparquet' ? await readWithHyparquet(path) : readWithParquetWasm(path)
  process.stdout.write(JSON.stringify(result))
  process.stdout.write('\n')
} catch (e) {
  fail(`${engine} could not read ${path}: ${e?.stack ?? e}`)
}
