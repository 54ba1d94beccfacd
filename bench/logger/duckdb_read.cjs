// Reads Parquet files into an in-memory DuckDB table on one thread, as the reference for getAllData.
//   node duckdb_read.cjs <node_modules> <repetitions> <file>...
// Prints the median milliseconds of the reads and the rows read.
const path = require('path');
const [modules, reps, ...files] = process.argv.slice(2);
const { DuckDBInstance } = require(path.join(modules, '@duckdb/node-api'));

(async () => {
  const db = await DuckDBInstance.create(':memory:', { threads: '1' });
  const c = await db.connect();
  const list = files.map((f) => `'${f.replace(/'/g, "''")}'`).join(',');
  const times = [];
  for (let i = 0; i < Number(reps); ++i) {
    await c.run('DROP TABLE IF EXISTS t');
    const t0 = process.hrtime.bigint();
    await c.run(`CREATE TABLE t AS SELECT * FROM read_parquet([${list}])`);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const rows = (await c.runAndReadAll('SELECT count(*) FROM t')).getRows()[0][0];
  times.sort((a, b) => a - b);
  console.log(`${times[Math.floor(times.length / 2)].toFixed(1)} ${rows}`);
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
