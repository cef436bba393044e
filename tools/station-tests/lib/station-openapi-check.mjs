// Checks answers of the station server against docs/station-openapi.yaml with the checker of
// the service's answers. The station's paths have templates (/api/records/{id},
// /js/{module}), HEAD is answered like GET, and a known API path answers another method 405.
import { OpenApiChecker } from './openapi-check.mjs';

export class StationChecker extends OpenApiChecker {
  constructor(docPath) {
    super(docPath);
    // The station's schemas refer to each other: inside the components, refer by $defs.
    const defs = JSON.parse(
      JSON.stringify(this.doc.components.schemas).replaceAll('"#/components/schemas/', '"#/$defs/'),
    );
    this.ajv.removeSchema('kelpo:components');
    this.ajv.addSchema({ $id: 'kelpo:components', $defs: defs });
    this.templates = Object.keys(this.doc.paths)
      .filter((p) => p.includes('{'))
      .map((p) => ({ path: p, re: new RegExp(`^${p.replace(/\{[^}]+\}/g, '[^/]+')}$`) }));
  }

  // The page is served from the station's own origin, so no cross-origin headers are sent,
  // whatever Origin a browser puts on its requests (it does on module scripts and POSTs):
  // checked as for a request without one, any access-control-* header is a fault.
  check(requestRaw, answerRaw) {
    return super.check(requestRaw.replace(/\r\norigin:[^\r\n]*/gi, ''), answerRaw);
  }

  itemFor(path) {
    if (this.doc.paths[path]) return this.doc.paths[path];
    const t = this.templates.find(({ re }) => re.test(path));
    return t ? this.doc.paths[t.path] : undefined;
  }

  operationFor(req) {
    const raw = req.target.split('?')[0];
    let path = raw;
    try {
      path = decodeURIComponent(raw);
    } catch {
      // kept as sent
    }
    const item = this.itemFor(path);
    const method = req.method === 'HEAD' ? 'get' : req.method.toLowerCase();
    const op = item?.[method];
    if (op) return { where: `${req.method} ${path}`, responses: op.responses, noAnswer: false };
    if (item && path.startsWith('/api/')) {
      return {
        where: `${req.method} ${path} (method)`,
        responses: { 405: this.doc.components.responses.MethodNotAllowed },
      };
    }
    // A request for another host is answered 421 before routing, whatever its path.
    const responses = { 404: this.doc.components.responses.NotFound, 421: this.doc.components.responses.WrongHost };
    return { where: `${req.method} ${path} (not routed)`, responses };
  }
}
