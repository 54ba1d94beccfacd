// Reads the named columns of a Parquet file with hyparquet and prints them as JSON:
//   node read-named-columns.mjs FILE NAME...
// Output: {"rows", "columns": [{"name", "type", "values"}]} in the order asked; value forms as in
// ../pq/interop/tools.mjs. Names must be distinct in the file (hyparquet resolves columns by name).
import { encodeValue, fail, importTool } from '../pq/interop/tools.mjs'

const [path, ...names] = process.argv.slice(2)
if (!path || names.length === 0) fail('usage: node read-named-columns.mjs FILE NAME...')
try {
  const { asyncBufferFromFile, parquetMetadataAsync, parquetRead } = await importTool('hyparquet')
  const file = await asyncBufferFromFile(path)
  const metadata = await parquetMetadataAsync(file)
  const leaves = metadata.schema.slice(1)
  const types = names.map(n => {
    const found = leaves.filter(l => l.name === n)
    if (found.length !== 1) throw new Error(`column ${n} appears ${found.length} times`)
    return found[0].type
  })
  const rows = await new Promise((resolve, reject) => {
    parquetRead({ file, metadata, columns: names, rowFormat: 'array', onComplete: resolve }).catch(reject)
  })
  const columns = names.map((name, i) => ({ name, type: types[i], values: rows.map(r => encodeValue(types[i], r[i])) }))
  process.stdout.write(JSON.stringify({ rows: Number(metadata.num_rows), columns }))
  process.stdout.write('\n')
} catch (e) {
  fail(`hyparquet could not read ${path}: ${e?.stack ?? e}`)
}
