from pkg.mod import greet

label = "café 😀"; count: int = greet(label)
