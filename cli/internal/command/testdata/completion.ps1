# powershell completion for vorn
# Load it with: vorn completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName 'vorn' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $children = @{
        'vorn|completion' = 'completion'
        'vorn|volume' = 'volume'
        'vorn|vol' = 'volume'
        'vorn volume|list' = 'list'
        'vorn volume|show' = 'show'
    }
    $nodes = @{
        'vorn' = @{
            w = @(@('completion', 'Print a shell completion script'), @('volume', 'Manage volumes (it''s "yours")'))
            f = @(@('--help', 'help for vorn'), @('-h', 'help for vorn'), @('--output', 'output format: table, json or plain'), @('-o', 'output format: table, json or plain'), @('--quiet', 'print results only, no notices'), @('-q', 'print results only, no notices'))
            v = @('--output', '-o')
            x = $false
        }
        'vorn completion' = @{
            w = @(@('bash', ''), @('zsh', ''))
            f = @(@('--help', 'help for completion'), @('-h', 'help for completion'), @('--output', 'output format: table, json or plain'), @('-o', 'output format: table, json or plain'), @('--quiet', 'print results only, no notices'), @('-q', 'print results only, no notices'))
            v = @('--output', '-o')
            x = $false
        }
        'vorn volume' = @{
            w = @(@('list', 'List volumes'), @('show', 'Show one volume ‘‘with’’ quotes'))
            f = @(@('--help', 'help for volume'), @('-h', 'help for volume'), @('--output', 'output format: table, json or plain'), @('-o', 'output format: table, json or plain'), @('--quiet', 'print results only, no notices'), @('-q', 'print results only, no notices'))
            v = @('--output', '-o')
            x = $false
        }
        'vorn volume list' = @{
            w = @()
            f = @(@('--help', 'help for list'), @('-h', 'help for list'), @('--output', 'output format: table, json or plain'), @('-o', 'output format: table, json or plain'), @('--quiet', 'print results only, no notices'), @('-q', 'print results only, no notices'), @('--sort', 'sort by: name or size'))
            v = @('--output', '-o', '--sort')
            x = $true
        }
        'vorn volume show' = @{
            w = @()
            f = @(@('--help', 'help for show'), @('-h', 'help for show'), @('--output', 'output format: table, json or plain'), @('-o', 'output format: table, json or plain'), @('--quiet', 'print results only, no notices'), @('-q', 'print results only, no notices'))
            v = @('--output', '-o')
            x = $true
        }
    }

    # The words before the one being completed (the program name first).
    $typed = @($commandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        ForEach-Object { $_.Extent.Text })

    $cmdpath = 'vorn'
    $skip = $false
    $ended = $false
    foreach ($w in ($typed | Select-Object -Skip 1)) {
        if ($skip) { $skip = $false; continue }
        if ($w -eq '--') { $ended = $true; break }
        if ($w -like '-*=*') { continue }
        if ($w -like '-*') {
            if ($nodes[$cmdpath].v -contains $w) { $skip = $true }
            continue
        }
        $child = $children[$cmdpath + '|' + $w]
        if ($child) { $cmdpath = $cmdpath + ' ' + $child }
    }

    $node = $nodes[$cmdpath]
    if ($skip -or $ended -or $wordToComplete -like '-*=*') { return }
    if ($wordToComplete -like '-*') {
        $pairs = $node.f
        $kind = 'ParameterName'
    } elseif ($node.x) {
        return
    } else {
        $pairs = $node.w
        $kind = 'ParameterValue'
    }
    foreach ($pair in $pairs) {
        if ($pair[0].StartsWith($wordToComplete, [System.StringComparison]::Ordinal)) {
            $tip = if ($pair[1]) { $pair[1] } else { $pair[0] }
            [System.Management.Automation.CompletionResult]::new($pair[0], $pair[0], $kind, $tip)
        }
    }
}
