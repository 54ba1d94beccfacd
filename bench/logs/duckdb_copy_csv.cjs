// Keeps one DuckDB instance on one thread and, for each line on standard input, runs
//   COPY (SELECT * FROM read_parquet([<files>])) TO '<out>' (HEADER, DELIMITER ',')
// and prints its milliseconds; prints "ready" first. Driven by bench_csv_duckdb.
//   node duckdb_copy_csv.cjs <node_modules> <out.csv> <file>...
const path = require('path');
const readline = require('readline');
const [modules, out, ...files] = process.argv.slice(2);
const { DuckDBInstance } = require(path.join(modules, '@duckdb/node-api'));

const quote = (s) => `'${s.replace(/'/g, "''")}'`;

(async () => {
  const db = await DuckDBInstance.create(':memory:', { threads: '1' });
  const c = await db.connect();
  const sql = `COPY (SELECT * FROM read_parquet([${files.map(quote).join(',')}])) TO ${quote(out)} (HEADER, DELIMITER ',')`;
  console.log('ready');
  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (!line) continue;
    const t0 = process.hrtime.bigint();
    await c.run(sql);
    console.log((Number(process.hrtime.bigint() - t0) / 1e6).toFixed(3));
  }
})().catch((e) => {
  console.log(`error ${e.message}`);
  process.exit(1);
});
