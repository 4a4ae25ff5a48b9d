// orvane-goplugin-yardstick is a backend plugin written the way OpenBao's Go
// auth plugins are: a framework backend of OpenBao's SDK, served with the
// SDK's multiplexed plugin serving on go-plugin and grpc-go. It answers what
// the benchmark asks: the backend type, an unknown path (routing only) and a
// role read (one storage Get back to the host over the broker, the record
// decoded and encoded again as the response). It is the yardstick our
// plugins are measured against. Like every plugin on the SDK it asks the
// host over the broker whether storage is transactional before each
// request, so an unknown path costs one call back to the host and a role
// read two.
package main

import (
	"context"
	"os"

	"github.com/hashicorp/go-hclog"
	"github.com/openbao/openbao/sdk/v2/framework"
	"github.com/openbao/openbao/sdk/v2/logical"
	"github.com/openbao/openbao/sdk/v2/plugin"
)

func main() {
	// Warnings only: the SDK's default logs every request at trace level,
	// which would be measured too.
	logger := hclog.New(&hclog.LoggerOptions{Output: os.Stderr, Level: hclog.Warn, JSONFormat: true})
	if err := plugin.ServeMultiplex(&plugin.ServeOpts{BackendFactoryFunc: factory, Logger: logger}); err != nil {
		logger.Error("serve", "error", err)
		os.Exit(1)
	}
}

func factory(ctx context.Context, config *logical.BackendConfig) (logical.Backend, error) {
	b := &framework.Backend{
		BackendType: logical.TypeCredential,
		Paths: []*framework.Path{{
			Pattern: "role/" + framework.GenericNameRegex("name"),
			Fields: map[string]*framework.FieldSchema{
				"name": {Type: framework.TypeString, Required: true},
			},
			Operations: map[logical.Operation]framework.OperationHandler{
				logical.ReadOperation: &framework.PathOperation{Callback: readRole},
			},
		}},
	}
	if err := b.Setup(ctx, config); err != nil {
		return nil, err
	}
	return b, nil
}

func readRole(ctx context.Context, req *logical.Request, d *framework.FieldData) (*logical.Response, error) {
	entry, err := req.Storage.Get(ctx, "role/"+d.Get("name").(string))
	if err != nil || entry == nil {
		return nil, err
	}
	var role map[string]interface{}
	if err := entry.DecodeJSON(&role); err != nil {
		return nil, err
	}
	return &logical.Response{Data: role}, nil
}
